# Command-line helpers sourced by the scripts in this folder.

# script_help SCRIPT: prints SCRIPT's header comment (the comment lines after the
# first line) without the leading "# ".
script_help() {
  sed -n '2,/^[^#]/p' "$1" | sed -n '/^#/s/^# \{0,1\}//p'
}

# usage_error SCRIPT MESSAGE: "<script>: MESSAGE; see --help" on standard error, exit 2.
usage_error() {
  echo "$(basename "$1"): $2; see --help" >&2
  exit 2
}

# no_arguments SCRIPT ARGS...: for a script that takes no arguments: --help prints
# its header comment and exits 0; any argument is refused with exit status 2.
no_arguments() {
  local script=$1
  shift
  case "${1-}" in
    "") return 0 ;;
    -h | --help) script_help "$script"; exit 0 ;;
    *) usage_error "$script" "unknown argument '$1'" ;;
  esac
}
