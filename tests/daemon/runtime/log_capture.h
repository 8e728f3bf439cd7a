// Reads back what the daemon's logger wrote to the Android log stand-in (LOGCAT_FILE).
#pragma once

#include <string>
#include <vector>

namespace tally::test {

struct LogLine {
  char priority;  // 'E', 'W', 'I', 'D', ...
  std::string tag;
  int pid;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Parses logcat brief lines "P/tag(pid): text"; lines of another shape are skipped.
std::vector<LogLine> parse_log(const std::string& logcat);

// The texts of `lines`, in order.
std::vector<std::string> texts(const std::vector<LogLine>& lines);

// How many lines have exactly `text`.
int count(const std::vector<LogLine>& lines, const std::string& text);

// Points LOGCAT_FILE at a fresh file for this process and reads it back. Use before
// starting threads: the environment is not changed while they run.
class LogCapture {
 public:
  explicit LogCapture(const std::string& directory);
  ~LogCapture();
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const { return test::texts(lines()); }
  void clear() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tally::test
