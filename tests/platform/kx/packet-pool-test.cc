/*
 * Tests the packet pool. create_pktpool makes a pool with a byte budget, alloc hands out FLMemNode
 * buffers of exactly the requested size, and release_pnode returns a node and nulls the caller's
 * pointer. The tests check that bytes held never exceed the budget, even with cached buffers or
 * four threads at once. They also check that zero and oversized requests are refused, that the
 * release and destroy calls accept nulls, and that a node stays usable after its pool is
 * destroyed.
 */
#include "platform/kx/packet-pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The stream server reads a node's first two fields directly.
static_assert(offsetof(pp::FLMemNode, data) == 0, "data pointer first");
// These asserts stop the build if the two fields move.
static_assert(offsetof(pp::FLMemNode, size) == sizeof(void*), "byte count second");

class PacketPool : public ::testing::Test {
 protected:
  void TearDown() override { pp::destroy_pktpool(&pool_); }
  // Each test gets a pool with a 64 KiB budget, which TearDown destroys.
  pp::Abstract_PacketPool* pool_ = pp::create_pktpool(64 * 1024);
};

TEST_F(PacketPool, NodeHoldsTheRequestedBytes) {
  pp::FLMemNode* node = pool_->alloc(1000);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->size, 1000u);
  // The buffer must be aligned for any fundamental type.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(node->data) % alignof(std::max_align_t), 0u);
  std::memset(node->data, 0xAB, node->size);
  EXPECT_EQ(pool_->nodesInUse(), 1u);
  pp::release_pnode(&node);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(pool_->nodesInUse(), 0u);
  EXPECT_EQ(pool_->bytesInUse(), 0u);
}

// At 4096 bytes a node, 65536 / 4096 = 16 nodes fit; the ASSERT inside the loop stops a pool that
// never refuses. After one node is released, a 4000-byte request fits again.
TEST_F(PacketPool, RefusesBeyondTheBudgetAndRecoversWhenNodesReturn) {
  std::vector<pp::FLMemNode*> nodes;
  for (;;) {
    pp::FLMemNode* node = pool_->alloc(4096);
    if (node == nullptr) break;
    nodes.push_back(node);
    ASSERT_LE(nodes.size(), 16u);
  }
  EXPECT_EQ(nodes.size(), 16u);  // 64 KiB in 4 KiB nodes
  EXPECT_LE(pool_->bytesHeld(), pool_->budget());
  EXPECT_EQ(pool_->alloc(1), nullptr);
  pp::release_pnode(&nodes.back());
  nodes.pop_back();
  pp::FLMemNode* again = pool_->alloc(4000);
  ASSERT_NE(again, nullptr);
  nodes.push_back(again);
  for (auto& node : nodes) pp::release_pnode(&node);
  EXPECT_EQ(pool_->nodesInUse(), 0u);
}

TEST_F(PacketPool, CachedBuffersMakeRoomForOtherSizes) {
  std::vector<pp::FLMemNode*> small;
  for (int i = 0; i < 16; ++i) small.push_back(pool_->alloc(4096));
  for (auto& node : small) pp::release_pnode(&node);
  // All 64 KiB sit cached as 4 KiB buffers; one large node must still fit.
  pp::FLMemNode* big = pool_->alloc(60 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_LE(pool_->bytesHeld(), pool_->budget());
  pp::release_pnode(&big);
}

TEST_F(PacketPool, RefusesZeroAndOversizedRequests) {
  EXPECT_EQ(pool_->alloc(0), nullptr);
  // One byte over the whole budget is refused, and so is SIZE_MAX, where any size arithmetic could
  // overflow.
  EXPECT_EQ(pool_->alloc(64 * 1024 + 1), nullptr);
  EXPECT_EQ(pool_->alloc(SIZE_MAX), nullptr);
}

TEST(PacketPoolLifetime, NullsAreAccepted) {
  pp::release_pnode(nullptr);
  pp::FLMemNode* none = nullptr;
  pp::release_pnode(&none);
  pp::destroy_pktpool(nullptr);
  pp::Abstract_PacketPool* no_pool = nullptr;
  pp::destroy_pktpool(&no_pool);
}

TEST(PacketPoolLifetime, NodesMayOutliveThePool) {
  pp::Abstract_PacketPool* pool = pp::create_pktpool(1 << 20);
  pp::FLMemNode* node = pool->alloc(100);
  ASSERT_NE(node, nullptr);
  // destroy_pktpool nulls the pool pointer, yet the node it handed out must stay writable and
  // releasable.
  pp::destroy_pktpool(&pool);
  EXPECT_EQ(pool, nullptr);
  std::memset(node->data, 1, node->size);  // still valid memory (sanitizer builds check)
  pp::release_pnode(&node);
}

// With no argument, the budget comes from XO_PACKET_POOL_BYTES when it is set, and is
// kDefaultPacketPoolBudget otherwise.
TEST(PacketPoolLifetime, BudgetComesFromTheEnvironmentByDefault) {
  setenv("XO_PACKET_POOL_BYTES", "8192", 1);
  pp::Abstract_PacketPool* pool = pp::create_pktpool();
  EXPECT_EQ(pool->budget(), 8192u);
  pp::destroy_pktpool(&pool);
  unsetenv("XO_PACKET_POOL_BYTES");
  pool = pp::create_pktpool();
  EXPECT_EQ(pool->budget(), pp::kDefaultPacketPoolBudget);
  pp::destroy_pktpool(&pool);
}

// Each thread asks for sizes from 100 to 9099 bytes ((i*37+t) % 9000 + 100), ignoring refusals. It
// holds at most four nodes and releases all of them every fifth step or once it holds more than
// three. over records any moment when bytesHeld exceeded the budget.
TEST_F(PacketPool, ThreadsShareThePoolWithinTheBudget) {
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &over] {
      std::vector<pp::FLMemNode*> held;
      for (int i = 0; i < 2000; ++i) {
        if (pp::FLMemNode* node = pool_->alloc(static_cast<std::size_t>(100 + (i * 37 + t) % 9000))) {
          node->data[0] = static_cast<uint8_t>(i);
          held.push_back(node);
        }
        if (pool_->bytesHeld() > pool_->budget()) over = true;
        if (held.size() > 3 || (i % 5) == 0) {
          for (auto& node : held) pp::release_pnode(&node);
          held.clear();
        }
      }
      for (auto& node : held) pp::release_pnode(&node);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(pool_->nodesInUse(), 0u);
}

}  // namespace
