// A process that logs its large allocations and is then killed: it enables
// the allocation logger over the file named by argv[1] (threshold 1 MiB),
// makes four 2 MiB allocations from wf_alloc_child_allocate, prints "ready"
// and waits to be killed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/WFStrategyHandler.h"
#include "monitors/WFAllocLoggerManager.h"

extern "C" __attribute__((visibility("default"), noinline)) void* wf_alloc_child_allocate(size_t size) {
  void* p = std::malloc(size);
  // Kept and touched, so that no optimizer drops the allocation.
  if (p != nullptr) std::memset(p, 0xA5, 64);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wf_allocLoggerSizeThresholdValue.store(1u << 20);
  wf_allocLoggerElementCount.store(10);
  WFAllocLoggerManager& logger = WFAllocLoggerManager::sharedManager();
  logger.setPathForTesting(argv[1]);
  if (!logger.enableModule()) return 3;
  logger.start();
  if (!logger.isStarted()) return 4;
  static void* kept[4];
  for (void*& p : kept) p = wf_alloc_child_allocate(2u << 20);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
