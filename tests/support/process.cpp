// Child processes and scratch files for tests.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace mfx::test {
namespace {

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp fills in the XXXXXX in place, so the pattern must live in a writable std::string. An
  // unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/mfx-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

// A status that is neither an exit nor a signal keeps the defaults: exited false, code -1, signal
// 0.
ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   std::optional<std::string> stdin_text) {
  Child child;
  child.output_dir_ = make_temp_dir();

  std::map<std::string, std::string> merged;
  // Copies the parent's environment into a map, then lets the caller's env overwrite entries of
  // the same name. Entries without '=' are dropped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : merged) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp and argp point into env_strings and args, which stay alive until posix_spawnp returns.
  // args is a copy because data() on the const argv would not give a char*.
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& text : args) argp.push_back(text.data());
  argp.push_back(nullptr);

  std::string input_path = "/dev/null";
  if (stdin_text) {
    // The stdin file lives in the output directory, so it is removed together with the captured
    // output.
    input_path = child.output_dir_ + "/stdin";
    write_file(input_path, *stdin_text);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  std::string out_path = child.output_dir_ + "/stdout";
  std::string err_path = child.output_dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Own process group, so that signal() reaches a wrapper and what it runs.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child lead a new process group whose id is its pid, which kill(-pid_) in
  // signal() and the destructor relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask and default handlers for SIGPIPE, SIGINT, SIGTERM and SIGUSR1 keep signals
  // blocked or ignored in the test process from carrying over to the child.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGUSR1);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  int rc = posix_spawnp(&child.pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number instead of setting errno, so rc goes into the exception.
  // The destructor still removes output_dir_, and skips the kill because pid_ is -1.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), status_(other.status_), output_dir_(std::move(other.output_dir_)) {
  // The moved-from object must neither kill the process nor delete the output files it no longer
  // owns.
  other.pid_ = -1;
  other.output_dir_.clear();
}

Child::~Child() {
  // Only a child not yet reaped is killed: first its whole group, then the pid itself, and waitpid
  // then reaps it. The output files are removed in every case.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  if (!output_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(output_dir_, ignored);
  }
}

void Child::signal(int signo) const {
  // Nothing is sent once the child has been reaped, since its pid may then belong to another
  // process.
  if (pid_ > 0 && !status_) kill(-pid_, signo);
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  // The status is cached after the first reap, because a reaped pid cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw;
    // Polls every 5 ms without blocking. A timeout of 0 gives a single poll, which is what
    // running() uses.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

std::string Child::stdout_text() const { return read_file(output_dir_ + "/stdout"); }
std::string Child::stderr_text() const { return read_file(output_dir_ + "/stderr"); }

ExitStatus run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::chrono::milliseconds timeout) {
  Child child = Child::spawn(argv, env);
  if (auto status = child.wait_for(timeout)) return *status;
  child.signal(SIGKILL);
  // After a timeout the group is killed and given 10 s to be reaped. If it still is not reaped,
  // the default ExitStatus (exited false, code -1) is returned.
  return child.wait_for(std::chrono::seconds(10)).value_or(ExitStatus{});
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened yields an empty string rather than an error.
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The stream closes at the end of this block, so all bytes are on disk before chmod. chmod
    // then sets the exact mode, unaffected by umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  if (chmod(path.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path);
  }
}

std::vector<std::string> target_command(const std::string& path,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* emulator = std::getenv("MFX_TARGET_EMULATOR"); emulator && *emulator) {
    // With no emulator set, path itself is argv[0] and must be runnable on the host.
    argv.push_back(emulator);
  }
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace mfx::test
