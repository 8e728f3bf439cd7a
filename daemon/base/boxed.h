// A value kept on the heap behind one pointer, so that moving it moves the pointer:
// a record of a few KiB crosses threads and queues without its bytes being moved.
// Copies copy the value. Only a moved-from box is empty.
#pragma once

#include <memory>
#include <utility>

namespace tally {

template <typename T>
class Boxed {
 public:
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}         // NOLINT: implicit
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other) : nullptr) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace tally
