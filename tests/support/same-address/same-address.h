// Storage in which objects are made one after another at the same address. A pointer kept past
// the end of the first object then reaches its successor, so a delivery that should have been
// dropped shows up in the successor instead of being undefined behaviour that may pass unseen.
#pragma once

#include <new>
#include <utility>

namespace same_address {

template <typename T>
class SameAddress final {
 public:
  SameAddress() = default;
  ~SameAddress() { Destroy(); }
  SameAddress(const SameAddress&) = delete;
  SameAddress& operator=(const SameAddress&) = delete;

  // Destroys the current object, if any, and makes a new one in its place.
  template <typename... Args>
  T* Make(Args&&... args) {
    Destroy();
    object_ = new (storage_) T(std::forward<Args>(args)...);
    return object_;
  }
  void Destroy() {
    if (object_ == nullptr) return;
    object_->~T();
    object_ = nullptr;
  }
  T* get() const { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_ = nullptr;
};

}  // namespace same_address
