// Compact JSON output buffer shared by the field operations. Internal to the codec.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/numbers.h"

namespace tally::schema {

// The writer fills a per-thread scratch buffer through a raw pointer, making room
// for each bounded piece before writing it, then appends the result to the output
// in one copy: no per-character checks and no zero-filling of the output.
class Writer {
 public:
  Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends everything written to `out`.
  void finish(std::string& out);

  // Makes room for `n` more bytes.
  [[gnu::always_inline]] void room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) [[unlikely]] {
      grow_room(n);
    }
  }

  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(std::string_view text) {
    room(text.size());
    raw(text);
  }

  template <typename T>
  void integer(T value) {
    room(kIntegerBound);
    p_ = std::to_chars(p_, p_ + kIntegerBound, value).ptr;
  }
  void integer(std::uint64_t value) {
    room(kIntegerBound);
    p_ = numbers::write_unsigned(p_, value);
  }

  void number(double value) {
    room(numbers::kDoubleBound);
    p_ = numbers::write_double(p_, value);
  }

  // `text` as a JSON string literal with quotes and escapes.
  void string(std::string_view text);

 private:
  static constexpr std::size_t kIntegerBound = 20;  // 18446744073709551615, -9223372036854775808

  [[gnu::noinline]] void grow_room(std::size_t n);
  void raw(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }

  char* p_;
  char* limit_;
};

}  // namespace tally::schema
