// The packet pool: buffers for queued stream packets under one total byte budget.
//
// A node is taken with Abstract_PacketPool::alloc(bytes) and handed back with pp::release_pnode;
// freed buffers are kept on per-size free lists for reuse. Everything the pool holds (nodes in
// use and cached ones) stays within the budget: alloc drops cached buffers first and refuses
// (null) when the nodes in use leave no room. The budget comes from create_pktpool's argument,
// else XO_PACKET_POOL_BYTES, else kDefaultPacketPoolBudget.
//
// Threads: alloc and release_pnode may be called from any thread (one internal mutex). A node is
// used by one thread at a time. destroy_pktpool with nodes still out is safe: the pool's memory
// lives until the last of them returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pp {

class Abstract_PacketPool;

constexpr std::size_t kDefaultPacketPoolBudget = std::size_t{128} << 20;  // 128 MiB

// One buffer of the pool. data and size are what the user sees: size is the byte count asked
// for; the bytes are uninitialised and aligned for any type.
struct FLMemNode {
  uint8_t* data;
  std::size_t size;
  // The pool's own fields.
  std::size_t capacity;
  FLMemNode* next;
  void* owner;
};

class Abstract_PacketPool {
 public:
  virtual ~Abstract_PacketPool() = default;
  // A node of at least bytes bytes (size == bytes), or null when the budget is spent or
  // bytes is 0.
  virtual FLMemNode* alloc(std::size_t bytes) = 0;
  // The budget and what is held now (nodes in use plus cached buffers), in bytes.
  virtual std::size_t budget() const = 0;
  virtual std::size_t bytesInUse() const = 0;
  virtual std::size_t bytesHeld() const = 0;
  virtual std::size_t nodesInUse() const = 0;

 protected:
  Abstract_PacketPool() = default;
  Abstract_PacketPool(const Abstract_PacketPool&) = delete;
  Abstract_PacketPool& operator=(const Abstract_PacketPool&) = delete;
};

// budget 0: XO_PACKET_POOL_BYTES or the default.
Abstract_PacketPool* create_pktpool(std::size_t budget = 0);
// Frees the pool and nulls *pool; null and a null *pool are accepted.
void destroy_pktpool(Abstract_PacketPool** pool);
// Returns *node to its pool and nulls *node; null and a null *node are accepted.
void release_pnode(FLMemNode** node);

}  // namespace pp
