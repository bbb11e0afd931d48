/*
 * Implements the packet pool behind Abstract_PacketPool. Buffers are rounded up to a power-of-two
 * capacity, allocated 64-byte aligned, and kept after release on a free list per capacity. One
 * mutex guards the counters and free lists, and in_use_bytes_ plus cached_bytes_ never exceed the
 * budget because alloc evicts cached buffers before allocating new ones. Each node records its
 * pool in owner, which is how release_pnode finds it. destroy_pktpool marks the pool destroyed and
 * frees the cache; the pool object itself is deleted by whichever of destroy_pktpool or the last
 * release_pnode sees no nodes out.
 */
#include "platform/kx/packet-pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/kx/log.h"

namespace pp {
namespace {

constexpr std::size_t kMinCapacity = 256;
constexpr std::size_t kAlignment = 64;

// Returns the smallest power of two from 256 up that holds bytes: 256 gives 256, 257 gives 512,
// and 5000 gives 8192. Returns 0 when doubling would overflow size_t.
std::size_t CapacityFor(std::size_t bytes) {
  std::size_t capacity = kMinCapacity;
  while (capacity < bytes) {
    if (capacity > (SIZE_MAX >> 1)) return 0;
    capacity <<= 1;
  }
  return capacity;
}

// Takes a whole decimal number only; trailing characters, no digits or a value of 0 fall back to
// the default.
std::size_t BudgetFromEnvironment() {
  const char* text = std::getenv("XO_PACKET_POOL_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultPacketPoolBudget;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) return kDefaultPacketPoolBudget;
  return static_cast<std::size_t>(v);
}

class PacketPool final : public Abstract_PacketPool {
 public:
  explicit PacketPool(std::size_t budget) : budget_(budget) {}
  ~PacketPool() override { FreeCached(); }

  FLMemNode* alloc(std::size_t bytes) override {
    if (bytes == 0) return nullptr;
    const std::size_t capacity = CapacityFor(bytes);
    // A request whose rounded capacity alone exceeds the budget can never succeed, so it is
    // refused before the lock is taken.
    if (capacity == 0 || capacity > budget_) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a cached buffer of exactly this capacity is reused. It is already counted in
    // cached_bytes_, so reusing it does not change the total held.
    FLMemNode* node = TakeCached(capacity);
    if (node == nullptr) {
      // Cached buffers can be evicted but buffers in use cannot, so this check decides whether
      // room can be made at all.
      if (in_use_bytes_ + capacity > budget_) return nullptr;
      // Make room by dropping cached buffers of other sizes.
      while (in_use_bytes_ + cached_bytes_ + capacity > budget_ && DropOneCached()) {
      }
      node = NewNode(capacity);
      if (node == nullptr) return nullptr;
    }
    // size is what the caller asked for, while capacity stays at the rounded figure; the byte
    // counters use capacity.
    node->size = bytes;
    node->next = nullptr;
    in_use_bytes_ += node->capacity;
    ++in_use_nodes_;
    return node;
  }

  std::size_t budget() const override { return budget_; }
  std::size_t bytesInUse() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_bytes_;
  }
  std::size_t bytesHeld() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_bytes_ + cached_bytes_;
  }
  std::size_t nodesInUse() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_nodes_;
  }

  // Returns true when the pool was destroyed and this was its last node: the caller deletes it.
  bool Release(FLMemNode* node) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_bytes_ -= node->capacity;
    --in_use_nodes_;
    // After Destroy nothing is cached any more, so the node is freed at once, and the last one out
    // tells release_pnode to delete the pool.
    if (destroyed_) {
      DeleteNode(node);
      return in_use_nodes_ == 0;
    }
    // The node is pushed onto the front of its capacity's list; the map entry is created on first
    // use.
    node->next = free_[node->capacity];
    free_[node->capacity] = node;
    cached_bytes_ += node->capacity;
    return false;
  }

  // Returns true when nothing is out and the caller deletes the pool now.
  bool Destroy() {
    std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = true;
    // Cached buffers are freed now; nodes still out are freed one by one in Release.
    FreeCachedLocked();
    return in_use_nodes_ == 0;
  }

  std::size_t NodesOut() const { return nodesInUse(); }

 private:
  FLMemNode* NewNode(std::size_t capacity) {
    void* data = std::aligned_alloc(kAlignment, capacity);
    if (data == nullptr) return nullptr;
    auto* node = new (std::nothrow) FLMemNode{};
    if (node == nullptr) {
      std::free(data);
      return nullptr;
    }
    node->data = static_cast<uint8_t*>(data);
    node->capacity = capacity;
    node->owner = this;
    return node;
  }

  static void DeleteNode(FLMemNode* node) {
    std::free(node->data);
    delete node;
  }

  FLMemNode* TakeCached(std::size_t capacity) {
    auto it = free_.find(capacity);
    if (it == free_.end() || it->second == nullptr) return nullptr;
    FLMemNode* node = it->second;
    it->second = node->next;
    cached_bytes_ -= capacity;
    return node;
  }

  bool DropOneCached() {
    // Evicts from the smallest capacity that has a cached buffer, since std::map iterates in
    // ascending key order.
    for (auto& [capacity, head] : free_) {
      if (head != nullptr) {
        FLMemNode* node = head;
        head = node->next;
        cached_bytes_ -= capacity;
        DeleteNode(node);
        return true;
      }
    }
    return false;
  }

  void FreeCached() {
    std::lock_guard<std::mutex> lock(mutex_);
    FreeCachedLocked();
  }

  void FreeCachedLocked() {
    while (DropOneCached()) {
    }
    // Clearing also drops the list heads, which are now empty.
    free_.clear();
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::size_t, FLMemNode*> free_;  // capacity -> singly linked free list
  std::size_t in_use_bytes_ = 0;
  std::size_t in_use_nodes_ = 0;
  std::size_t cached_bytes_ = 0;
  bool destroyed_ = false;
};

}  // namespace

Abstract_PacketPool* create_pktpool(std::size_t budget) {
  // A budget of 0 means the environment variable or the default.
  return new PacketPool(budget != 0 ? budget : BudgetFromEnvironment());
}

void destroy_pktpool(Abstract_PacketPool** pool) {
  if (pool == nullptr || *pool == nullptr) return;
  auto* impl = static_cast<PacketPool*>(*pool);
  *pool = nullptr;
  // Read before Destroy, because after a true return the pool is deleted; the count is used only
  // for the warning.
  const std::size_t out = impl->NodesOut();
  if (impl->Destroy()) {
    delete impl;
  } else {
    XO_LOGW("packet pool destroyed with %zu nodes still out; freed when they return", out);
  }
}

void release_pnode(FLMemNode** node) {
  if (node == nullptr || *node == nullptr) return;
  FLMemNode* n = *node;
  *node = nullptr;
  auto* pool = static_cast<PacketPool*>(n->owner);
  // Release has already dropped the pool's mutex when it returns, so deleting the pool here does
  // not destroy a held lock.
  if (pool->Release(n)) delete pool;
}

}  // namespace pp
