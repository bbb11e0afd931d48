/*
 * UniqueHandle holds one value, and Traits::Invalid() marks it as empty. reset closes the old
 * value once the new one is held, release gives the value up without closing it, and moves hand it
 * over, so one owner closes each value.
 */
#pragma once

// A move-only owner of one OS object, closed through its traits:
//   struct Traits { using Type = ...; static Type Invalid(); static void Close(Type); };

#include <unistd.h>

#include <utility>

namespace vm_base {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type value) : value_(value) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Type get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::Invalid(); }
  Type release() { return std::exchange(value_, Traits::Invalid()); }
  void reset(Type value = Traits::Invalid()) {
    // The new value is swapped in first, so the object already holds it when Close runs on the old
    // one.
    Type old = std::exchange(value_, value);
    if (old != Traits::Invalid()) Traits::Close(old);
  }

 private:
  Type value_ = Traits::Invalid();
};

struct FdTraits {
  using Type = int;
  // -1 is what open and similar calls return on failure, so a failed call's result is stored as
  // empty.
  static constexpr int Invalid() { return -1; }
  static void Close(int fd) { ::close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace vm_base
