// The request body of a large crash report: a package of one record with 64
// threads of 32 frames each (the stack texts of the backtrace), 300 loaded
// images and a few inline attachments, serialized into the envelope with its
// gzip. Reports input MB/s and the compressed size as a fraction of the
// serialized package.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"
#include "report/VessaSerializer.h"
#include "report/WFGZip.h"

namespace {

// The generator has a fixed seed, so every call in one build fills in the same values and both
// benchmarks below work on the same content. The order in which one argument list calls rng() is
// unspecified, so another compiler may give other values.
WFPBExceptionUploadPackage crashPackage() {
  std::mt19937_64 rng(42);
  const char* images[] = {"libgame.dylib", "libsystem_kernel.dylib", "libc++.1.dylib", "Metal", "CoreFoundation",
                          "libengine.so", "libdispatch.dylib", "libsystem_pthread.dylib"};
  const char* symbols[] = {"GameLoop::tick", "Renderer::submit", "Physics::step", "std::__1::function::operator()",
                           "objc_msgSend", "__psynch_cvwait", "_pthread_start", "AudioMixer::mix"};
  WFPBExceptionUploadPackage package;
  WFPBExceptionUpload* r = package.add_list();
  r->set_type("100");
  r->set_crashtime(1700000000123);
  r->set_expname("SIGSEGV");
  r->set_expmessage("Segmentation fault at 0x0000000000000010");
  r->set_expuid("6F1C2A3B-0000-4000-8000-00000000ABCD");
  r->set_crashthread("0");
  char line[256];
  for (int t = 0; t < 64; ++t) {
    std::string stack;
    for (int f = 0; f < 32; ++f) {
      // Offsets stay below 0x4000000 (64 MiB), so addresses run from 0x100000000 to 0x103ffffff
      // and share their leading digits.
      const unsigned long long pc = 0x100000000ULL + (rng() % 0x4000000);
      std::snprintf(line, sizeof(line), "%-4d%-32s0x%016llx %s + %llu\n", f, images[rng() % 8], pc, symbols[rng() % 8],
                    static_cast<unsigned long long>(rng() % 4096));
      stack += line;
    }
    // Thread 0 matches the crash thread set above. Its stack is carried twice, here and in the map
    // of all stacks.
    if (t == 0) r->set_callstack(stack);
    // The thread number keeps the map keys distinct; with equal keys, later stacks would replace
    // earlier ones and shrink the package.
    std::snprintf(line, sizeof(line), "Thread %d name: worker-%d", t, t);
    (*r->mutable_allstacks())[line] = stack;
  }
  for (int i = 0; i < 300; ++i) {
    WFPBAppInfo* image = r->add_libinfos();
    std::snprintf(line, sizeof(line), "/usr/lib/lib%04d.dylib", i);
    image->set_name(line);
    image->set_arch("arm64");
    // 32 random hex digits per image repeat little, unlike the names and paths around them, so
    // they hold the compression ratio up.
    std::snprintf(line, sizeof(line), "%016llX%016llX", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    image->set_uuid(line);
    // Bases lie 1 MiB apart: image 2 gets 0x0000000180200000. The buffer must keep this text until
    // the A39 entry below has copied it.
    std::snprintf(line, sizeof(line), "0x%016llx", 0x180000000ULL + 0x100000ULL * i);
    image->set_baseaddr(line);
    (*image->mutable_valuemap())["A39"] = line;
    (*image->mutable_valuemap())["system"] = i % 3 ? "1" : "0";
  }
  std::string log;
  for (int i = 0; i < 400; ++i) log += "2024-05-01 12:00:00.000 [Info] frame " + std::to_string(i) + " rendered\n";
  WFPBAttachment* a = r->add_attaches();
  a->set_type(11);
  a->set_filename("wrenfalllog.txt");
  a->set_data(log);
  return package;
}

void BM_CrashPackageBody(benchmark::State& state) {
  platform::testing::TempDataDir dir;
  WFStorager::sharedInstance().saveValue(std::string("bench-app"), WFTemporaryValueAppId);
  const WFPBExceptionUploadPackage package = crashPackage();
  const size_t packageBytes = package.ByteSizeLong();
  size_t compressed = 0;
  for (auto _ : state) {
    std::optional<std::string> body = VessaSerializer::dataWithPBObject(&package, WFCrashRequestCMD);
    // A missing body counts as 0 bytes, so a failure shows up as a body_bytes and compressed_ratio
    // of 0.
    compressed = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  // Throughput counts the serialized package before compression, not the body that comes out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packageBytes));
  state.counters["package_bytes"] = static_cast<double>(packageBytes);
  state.counters["body_bytes"] = static_cast<double>(compressed);
  state.counters["compressed_ratio"] = static_cast<double>(compressed) / static_cast<double>(packageBytes);
}
BENCHMARK(BM_CrashPackageBody)->Unit(benchmark::kMillisecond);

// The gzip step alone, on the same bytes.
void BM_CrashPackageGzipOnly(benchmark::State& state) {
  // Built and serialized once, before the loop, so the time covers compression alone.
  const std::string bytes = crashPackage().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(wf_dataByGZipCompressingWithError(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CrashPackageGzipOnly)->Unit(benchmark::kMillisecond);

}  // namespace
