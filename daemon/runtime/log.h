// Process-wide logger of the tally daemon: Android log, tag "TallyDaemon".
//
// Usage: TALLY_LOG_DEBUG(tally::log::kListener, "Sent initial filter: {}", filter);
// The level is checked before the arguments are evaluated, so a message whose
// level is off costs neither formatting nor allocation. Formats are fmt's {}.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace tally::log {

// Severity, most severe first. Android priorities: 6, 5, 4, 3; trace is never written.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Module targets. A target names the writing module; it never appears in the text.
inline constexpr std::string_view kDaemon = "tally_daemon";
inline constexpr std::string_view kMessageBroker = "tally_daemon::message_broker";
inline constexpr std::string_view kQueue = "tally_daemon::queue";
inline constexpr std::string_view kSocketRelay = "tally_daemon::socket_relay";
inline constexpr std::string_view kListener = "tally_daemon::listener";
inline constexpr std::string_view kFrame = "tally_daemon::frame";

namespace detail {
// Least severe level written, as an int of Level; 0 (nothing) until install().
inline std::atomic<int> max_level{0};
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

// Installs the process logger: debug and above when `verbose`, else information and above.
void install(bool verbose);
// Takes the logger away again; nothing is written afterwards (tests).
void uninstall();

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Formats and writes one message; call through the TALLY_LOG_* macros, which check the level first.
template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  detail::vwrite(level, target, format, fmt::make_format_args(args...));
}

}  // namespace tally::log

#define TALLY_LOG(level, target, ...)                 \
  do {                                                \
    if (::tally::log::enabled(level)) {               \
      ::tally::log::emit(level, target, __VA_ARGS__); \
    }                                                 \
  } while (0)

#define TALLY_LOG_ERROR(target, ...) TALLY_LOG(::tally::log::Level::Error, target, __VA_ARGS__)
#define TALLY_LOG_WARN(target, ...) TALLY_LOG(::tally::log::Level::Warn, target, __VA_ARGS__)
#define TALLY_LOG_INFO(target, ...) TALLY_LOG(::tally::log::Level::Info, target, __VA_ARGS__)
#define TALLY_LOG_DEBUG(target, ...) TALLY_LOG(::tally::log::Level::Debug, target, __VA_ARGS__)
#define TALLY_LOG_TRACE(target, ...) TALLY_LOG(::tally::log::Level::Trace, target, __VA_ARGS__)
