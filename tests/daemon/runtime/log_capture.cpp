// Reads back what the daemon's logger wrote to the Android log stand-in.
#include "log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "process.h"

namespace tally::test {

// Each line is split at the first '(' and the first "): " after it. For "I/TallyDaemon(42): hi"
// this gives priority 'I', tag "TallyDaemon", pid 42 and text "hi".
std::vector<LogLine> parse_log(const std::string& logcat) {
  std::vector<LogLine> lines;
  std::istringstream in(logcat);
  std::string line;
  while (std::getline(in, line)) {
    // line[1] must be the slash, so only one-character priorities are accepted.
    if (line.size() < 3 || line[1] != '/') continue;
    std::size_t open = line.find('(');
    std::size_t close = line.find("): ", open);
    if (open == std::string::npos || close == std::string::npos) continue;
    LogLine parsed;
    parsed.priority = line[0];
    parsed.tag = line.substr(2, open - 2);
    // atoi gives 0 when the text between the parentheses is not a number.
    parsed.pid = std::atoi(line.substr(open + 1, close - open - 1).c_str());
    parsed.text = line.substr(close + 3);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) result.push_back(line.text);
  return result;
}

int count(const std::vector<LogLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.text == text ? 1 : 0;
  return n;
}

// Creating the empty file first lets lines() read it before anything has been logged. setenv
// overwrites any earlier LOGCAT_FILE.
LogCapture::LogCapture(const std::string& directory) : path_(directory + "/logcat") {
  mfx::test::write_file(path_, "");
  setenv("LOGCAT_FILE", path_.c_str(), 1);
}

LogCapture::~LogCapture() { unsetenv("LOGCAT_FILE"); }

std::vector<LogLine> LogCapture::lines() const { return parse_log(mfx::test::read_file(path_)); }

void LogCapture::clear() const { mfx::test::write_file(path_, ""); }

}  // namespace tally::test
