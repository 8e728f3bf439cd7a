// Android log stand-in: brief-format lines appended to LOGCAT_FILE or standard error.
#include <android/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

char priority_letter(int prio) {
  static constexpr char kLetters[] = "VDIWEF";  // priorities 2 to 7
  if (prio <= ANDROID_LOG_VERBOSE) return 'V';
  if (prio >= ANDROID_LOG_FATAL) return 'F';
  return kLetters[prio - ANDROID_LOG_VERBOSE];
}

std::string format_entry(int prio, std::string_view tag, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);

  std::string prefix;
  prefix += priority_letter(prio);
  prefix += '/';
  prefix += tag;
  prefix += '(';
  prefix += std::to_string(getpid());
  prefix += "): ";

  std::string entry;
  entry.reserve(prefix.size() + text.size() + 16);
  for (;;) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    entry += prefix;
    entry += line;
    entry += '\n';
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return entry;
}

// The LOGCAT_FILE descriptor, opened on the first line and kept, as a log socket is
// kept on the handset: a line costs one write. It is opened again when the variable
// names another file or the file was removed (no links left).
class LogFile {
 public:
  // Writes `entry` with one write call; the byte count or -errno.
  int write_entry(const char* path, const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || path_ != path || removed()) {
      if (fd_ >= 0) close(fd_);
      path_.clear();
      fd_ = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) return -errno;
      path_ = path;
    }
    return write_all(fd_, entry);
  }

  static int write_all(int fd, const std::string& entry) {
    ssize_t written;
    do {
      written = write(fd, entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    return written < 0 ? -errno : static_cast<int>(written);
  }

 private:
  bool removed() const {
    struct stat status;
    return fstat(fd_, &status) != 0 || status.st_nlink == 0;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
};

int write_entry(const std::string& entry) {
  const char* path = std::getenv("LOGCAT_FILE");
  if (path == nullptr || *path == '\0') return LogFile::write_all(STDERR_FILENO, entry);
  static LogFile* file = new LogFile;  // never destroyed: threads may log during exit
  return file->write_entry(path, entry);
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (prio == ANDROID_LOG_SILENT) return 0;
  return write_entry(format_entry(prio, tag ? tag : "", text ? text : ""));
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char stack_buffer[1024];
  va_list args;
  va_start(args, fmt);
  int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, fmt, args);
  va_end(args);
  if (needed < 0) return -EINVAL;
  if (static_cast<size_t>(needed) < sizeof stack_buffer) {
    return __android_log_write(prio, tag, stack_buffer);
  }
  std::string text(static_cast<size_t>(needed), '\0');
  va_start(args, fmt);
  std::vsnprintf(text.data(), text.size() + 1, fmt, args);
  va_end(args);
  return __android_log_write(prio, tag, text.c_str());
}
