#!/usr/bin/env bash
# Installs every Debian package the project needs, for the host and for the
# armhf target. Idempotent: when everything is present it only checks and exits.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
no_arguments "$0" "$@"

host_packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev lld libc++-dev libc++abi-dev
  libfmt-dev rapidjson-dev libyuv-dev libfast-float-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  bubblewrap qemu-user binutils
  python3 zlib1g-dev
)
armhf_packages=(
  crossbuild-essential-armhf
  libfmt-dev:armhf libyuv-dev:armhf zlib1g-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libstdc++6:armhf libc6:armhf
)

native=$(dpkg --print-architecture)
installed() {
  # A name without an architecture means the native one; packages of architecture
  # "all" answer only to their plain name.
  local pkg=$1 status
  if [[ "$pkg" != *:* ]]; then
    status=$(dpkg-query -W -f='${Status}' "$pkg:$native" 2>/dev/null) ||
      status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) || return 1
  else
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) || return 1
  fi
  [[ "$status" == "install ok installed" ]]
}

missing=()
for pkg in "${host_packages[@]}" "${armhf_packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-remove "${missing[@]}"
