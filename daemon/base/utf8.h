// UTF-8 checks for bytes that arrive from files and sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tally {

// Where the first invalid sequence starts and how many bytes of it were examined.
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;  // 0: the text ends inside a sequence
};

// nullopt if `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// Describes an error, e.g. "invalid utf-8 sequence of 1 bytes from index 5".
std::string render(const Utf8Error& error);

// `bytes` as text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tally
