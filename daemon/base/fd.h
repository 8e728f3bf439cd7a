// Owning descriptor (closes in its destructor) and a non-owning view for borrowing.
#pragma once

#include <unistd.h>

#include <utility>

namespace tally {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership; the caller must close the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Borrowed descriptor: never closes.
class FdView {
 public:
  constexpr explicit FdView(int fd) : fd_(fd) {}
  FdView(const UniqueFd& fd) : fd_(fd.get()) {}  // NOLINT: implicit borrow
  constexpr int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tally
