// Process-wide logger of the tally daemon: formats and hands each message to the Android log.
#include "runtime/log.h"

#include <android/log.h>

#include <iterator>

namespace tally::log {
namespace {

constexpr const char* kTag = "TallyDaemon";

int android_priority(Level level) {
  switch (level) {
    case Level::Error:
      return ANDROID_LOG_ERROR;
    case Level::Warn:
      return ANDROID_LOG_WARN;
    case Level::Info:
      return ANDROID_LOG_INFO;
    case Level::Debug:
      return ANDROID_LOG_DEBUG;
    case Level::Trace:
      break;
  }
  return ANDROID_LOG_VERBOSE;
}

}  // namespace

void install(bool verbose) {
  detail::max_level.store(static_cast<int>(verbose ? Level::Debug : Level::Info),
                          std::memory_order_relaxed);
}

void uninstall() { detail::max_level.store(0, std::memory_order_relaxed); }

namespace detail {

void vwrite(Level level, std::string_view /*target*/, fmt::string_view format,
            fmt::format_args args) {
  // The logger never lets trace through, even if a caller skips the level check.
  if (level == Level::Trace || !enabled(level)) return;
  fmt::memory_buffer text;  // 500 bytes inline; payload renderings grow it
  fmt::vformat_to(std::back_inserter(text), format, args);
  text.push_back('\0');
  __android_log_write(android_priority(level), kTag, text.data());
}

}  // namespace detail
}  // namespace tally::log
