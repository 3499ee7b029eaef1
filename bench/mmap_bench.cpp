// Costs of the mapped-file paths that run on hot or crash-time threads: a
// tagged record append (target <= 200 ns), a ring element write (target
// <= 100 ns) and a mapped key-value set (target <= 2 us), plus a flush of
// a typical store for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/WFMMAPKVStorage.h"
#include "foundation/tessellite/TesselLiteCyclicArraryWriter.h"
#include "foundation/tessellite/TesselLiteWriter.h"
#include "platform/testing/temp_data_dir.h"

namespace {

void BM_TaggedRecordAppend(benchmark::State& state) {
  platform::testing::TempDataDir dir;
  const std::string text = "SIGSEGV at 0x00007f00004012a0 ok";  // 32 bytes, a typical field
  int file = 0;
  auto open = [&] {
    return std::make_unique<tessellite::TesselLiteWriter>((dir.path() + "/f" + std::to_string(file++)).c_str(),
                                                          false);
  };
  auto w = open();
  int32_t key = 0;
  for (auto _ : state) {
    w->write(key++, text);
    if (w->writePosition() > 3u * 1024 * 1024) {
      // The file nears its cap: continue in a fresh one, off the clock.
      state.PauseTiming();
      w = open();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaggedRecordAppend);

// Claim a slot and fill it, as the allocator's hook does (with the lock) and
// the memory timer does (without).
void BM_RingElementWrite(benchmark::State& state) {
  platform::testing::TempDataDir dir;
  const bool useLock = state.range(0) != 0;
  struct Element {
    uint64_t address, size, time, frames;
  } e{0x7f0000400000, 64, 0, 0};
  tessellite::TesselLiteCyclicArraryWriter ring((dir.path() + "/ring").c_str(), 64, 0, sizeof(Element), 50000, 1,
                                                false, useLock);
  for (auto _ : state) {
    void* slot = ring.next();
    ++e.time;
    std::memcpy(slot, &e, sizeof e);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingElementWrite)->Arg(1)->Arg(0)->ArgName("lock");

// The caller's cost of a set plus, amortised, the queue's work for it.
void BM_MappedKVSet(benchmark::State& state) {
  platform::testing::TempDataDir dir;
  WFMMAPKVStorage kv(dir.path() + "/kv");
  kv.fetchValueForKey(std::string("warm"));  // open the file off the clock
  int64_t i = 0;
  for (auto _ : state) {
    kv.persistValue(WFStoreObject(i), std::string("k") + std::to_string(i % 64));
    if (++i % 1024 == 0) kv.waitUntilIdle();
  }
  kv.waitUntilIdle();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MappedKVSet);

// A flush of a store of 64 entries of about 100 bytes each.
void BM_MappedKVFlush(benchmark::State& state) {
  platform::testing::TempDataDir dir;
  WFMMAPKVStorage kv(dir.path() + "/kv");
  for (int k = 0; k < 64; ++k) kv.persistValue(WFStoreObject(std::string(100, 'v')), "k" + std::to_string(k));
  int64_t i = 0;
  for (auto _ : state) {
    kv.persistValue(WFStoreObject(++i), std::string("counter"));
    kv.flushPendingMmapToDisk();
    kv.waitUntilIdle();
  }
}
BENCHMARK(BM_MappedKVFlush);

}  // namespace
