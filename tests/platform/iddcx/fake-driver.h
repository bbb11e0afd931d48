#pragma once

#include <cstdint>

#include "platform/iddcx/nt-types.h"

// Counters the fake driver (fake-driver.cc) exports to its tests.
struct FakeDriverStats {
  uint64_t frames = 0;      // frames copied out of the swap chain and read back
  uint32_t last_frame = 0;  // the stamp's frame number of the last one
  uint32_t last_width = 0;  // the last surface's size
  uint32_t last_height = 0;
  int last_orientation = -1;  // how the stamp was found turned
  int bad_stamps = 0;
  int workers_running = 0;
  int init_finished_count = 0;
  bool init_finished_during_d0 = false;
  int parse_count = 0;
  bool parse_on_creator_thread = true;
  int monitor_cleanups = 0;
  int device_cleanups = 0;
  bool monitor_cleanup_before_device = true;
  NTSTATUS depart_on_commit_status = STATUS_UNSUCCESSFUL;  // of the departure made inside a commit
  int d0_entries = 0;
};

using FakeCreateMonitorFn = NTSTATUS (*)(uint32_t width, uint32_t height, uint32_t hz);
using FakeCloseMonitorFn = NTSTATUS (*)();
using FakeDeleteSwapChainFn = void (*)();
using FakeDepartOnNextCommitFn = void (*)();
using FakeGetStatsFn = void (*)(FakeDriverStats* stats);
