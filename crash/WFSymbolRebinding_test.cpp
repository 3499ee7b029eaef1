/*
 * Redirects C library imports of a test library loaded with dlopen and checks the effect by
 * calling probe functions inside it, which go through the library's own relocation slots. Raw
 * system calls give the true values, since they bypass the rebound functions. RebindTestLib holds
 * the library for one scope, and its probes and slot addresses are valid only that long. Requests
 * made with wf_rebind_symbols stay in a process-wide list, so a test ends by binding the name to
 * its original again, which is then the newest match.
 */
#include "crash/WFSymbolRebinding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/loader.h"
#include "platform/threads.h"

namespace {

// Each test redirects a different C library function, since rebinding is
// process-wide and lasts.
using Probe = int (*)();

class RebindTestLib {
 public:
  explicit RebindTestLib(const char* path = WF_REBIND_TEST_LIB) {
    // RTLD_NOW resolves the functions at load, so the slots hold real targets, not lazy stubs,
    // when a test reads or saves them.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) dlinfo(handle_, RTLD_DI_LINKMAP, &map_);
  }
  ~RebindTestLib() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // Check this before using the other members: slotFor and base read through map_ without testing
  // it.
  bool loaded() const { return handle_ != nullptr && map_ != nullptr; }
  Probe probe(const char* name) const { return reinterpret_cast<Probe>(dlsym(handle_, name)); }
  // The relocation slot of `symbol` in this library: the slot the probes use.
  void** slotFor(const char* symbol) const {
    const ElfW(Dyn)* dyn = map_->l_ld;
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)* jmprel = nullptr;
    size_t pltrelsz = 0;
    // A table address below the load bias is still a link-time one and gets the bias added; one
    // the loader has already relocated is kept. With bias 0x7f0000400000, 0x3c8 becomes
    // 0x7f00004003c8.
    auto addr = [&](ElfW(Addr) p) { return p < map_->l_addr ? p + map_->l_addr : p; };
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_SYMTAB) symtab = reinterpret_cast<const ElfW(Sym)*>(addr(dyn->d_un.d_ptr));
      if (dyn->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(addr(dyn->d_un.d_ptr));
      if (dyn->d_tag == DT_JMPREL) jmprel = reinterpret_cast<const ElfW(Rela)*>(addr(dyn->d_un.d_ptr));
      if (dyn->d_tag == DT_PLTRELSZ) pltrelsz = dyn->d_un.d_val;
    }
    for (size_t i = 0; jmprel != nullptr && i < pltrelsz / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Sym)& s = symtab[ELF64_R_SYM(jmprel[i].r_info)];
      if (std::strcmp(strtab + s.st_name, symbol) == 0) return reinterpret_cast<void**>(map_->l_addr + jmprel[i].r_offset);
    }
    return nullptr;
  }
  ElfW(Addr) base() const { return map_->l_addr; }
  // Any function of the library would do: dladdr reports the start of the image containing the
  // address, where the ELF header lies.
  const void* header() const {
    Dl_info info;
    dladdr(reinterpret_cast<void*>(probe("wf_rebind_probe_getppid")), &info);
    return info.dli_fbase;
  }

 private:
  void* handle_ = nullptr;
  struct link_map* map_ = nullptr;
};

// False for a read-only page, and also when no region is found.
bool writable(void* address) {
  platform::MemoryRegion r;
  return platform::memoryRegion(reinterpret_cast<uintptr_t>(address), &r) && r.writable;
}

pid_t fakeGetppid() { return 4242; }
// Must outlive the call, because the list keeps a pointer to it: a rescan that applies the request
// to a newly loaded image writes here again.
pid_t (*g_realGetppid)() = nullptr;

TEST(WFSymbolRebinding, RedirectsAnImportAndRestoresIt_KeepingReadOnlySlotsReadOnly) {
  RebindTestLib lib;
  ASSERT_TRUE(lib.loaded()) << dlerror();
  Probe probe = lib.probe("wf_rebind_probe_getppid");
  ASSERT_NE(probe, nullptr);
  const int realParent = static_cast<int>(syscall(SYS_getppid));
  ASSERT_EQ(probe(), realParent);
  void** slot = lib.slotFor("getppid");
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(writable(slot)) << "the library is linked with full RELRO";

  WFSymbolRebinding redirect[] = {{"getppid", reinterpret_cast<void*>(&fakeGetppid),
                                   reinterpret_cast<void**>(&g_realGetppid)}};
  ASSERT_EQ(wf_rebind_symbols(redirect, 1), 0);
  EXPECT_EQ(probe(), 4242);
  EXPECT_EQ(reinterpret_cast<void*>(g_realGetppid), dlsym(RTLD_DEFAULT, "getppid"));
  EXPECT_FALSE(writable(slot)) << "protection given back after the write";

  WFSymbolRebinding restore[] = {{"getppid", reinterpret_cast<void*>(g_realGetppid), nullptr}};
  ASSERT_EQ(wf_rebind_symbols(restore, 1), 0);
  EXPECT_EQ(probe(), realParent);
  EXPECT_FALSE(writable(slot));
}

gid_t fakeEgidA() { return 111; }
gid_t fakeEgidB() { return 222; }

TEST(WFSymbolRebinding, NewerRequestsWinAndLaterImagesFollowOnRescan) {
  // No import of that name anywhere: nothing changes, still 0.
  WFSymbolRebinding nothing[] = {{"wf_no_such_import_anywhere", reinterpret_cast<void*>(&fakeEgidA), nullptr}};
  EXPECT_EQ(wf_rebind_symbols(nothing, 1), 0);

  WFSymbolRebinding a[] = {{"getegid", reinterpret_cast<void*>(&fakeEgidA), nullptr}};
  WFSymbolRebinding b[] = {{"getegid", reinterpret_cast<void*>(&fakeEgidB), nullptr}};
  ASSERT_EQ(wf_rebind_symbols(a, 1), 0);
  ASSERT_EQ(wf_rebind_symbols(b, 1), 0);

  // Loaded after both requests: the rescan applies the list, newest first.
  RebindTestLib lib;
  ASSERT_TRUE(lib.loaded());
  Probe probe = lib.probe("wf_rebind_probe_getegid");
  // dlopen alone rebinds nothing: the new library keeps the C library's function until the image
  // list is rescanned.
  platform::rescanLoadedImages();
  // The search starts at the newest request and stops at the first match, which gives 222 from b,
  // not 111 from a.
  EXPECT_EQ(probe(), 222);

  gid_t (*real)() = reinterpret_cast<gid_t (*)()>(dlsym(RTLD_DEFAULT, "getegid"));
  WFSymbolRebinding restore[] = {{"getegid", reinterpret_cast<void*>(real), nullptr}};
  ASSERT_EQ(wf_rebind_symbols(restore, 1), 0);
  EXPECT_EQ(probe(), static_cast<int>(syscall(SYS_getegid)));
}

pid_t fakeGetpgrp() { return 777; }

TEST(WFSymbolRebinding, OneImageOnly) {
  RebindTestLib lib;
  ASSERT_TRUE(lib.loaded());
  Probe probe = lib.probe("wf_rebind_probe_getpgrp");
  // A local is enough here: the one-image call frees its copy of the requests before it returns
  // and adds nothing to the process-wide list.
  pid_t (*replaced)() = nullptr;
  WFSymbolRebinding r[] = {{"getpgrp", reinterpret_cast<void*>(&fakeGetpgrp), reinterpret_cast<void**>(&replaced)}};
  ASSERT_EQ(wf_rebind_symbols_image(lib.header(), static_cast<intptr_t>(lib.base()), r, 1), 0);
  EXPECT_EQ(probe(), 777);
  // This program's own call is not touched.
  EXPECT_EQ(getpgrp(), static_cast<pid_t>(syscall(SYS_getpgrp)));
  // This value becomes the next replacement; a null would be written into the slot and crash the
  // next probe.
  ASSERT_NE(replaced, nullptr);
  WFSymbolRebinding back[] = {{"getpgrp", reinterpret_cast<void*>(replaced), nullptr}};
  ASSERT_EQ(wf_rebind_symbols_image(lib.header(), static_cast<intptr_t>(lib.base()), back, 1), 0);
  EXPECT_EQ(probe(), static_cast<int>(syscall(SYS_getpgrp)));
  // As long as a 64-bit ELF header, but without its magic number. The 0 expected below does not
  // mean that a slot was changed.
  const char notElf[64] = {};
  EXPECT_EQ(wf_rebind_symbols_image(notElf, 0, r, 1), 0);
  EXPECT_EQ(wf_rebind_symbols_image(nullptr, 0, r, 1), 0);
}

uid_t fakeEuidA() { return 5150; }
uid_t fakeEuidB() { return 6160; }

// Calls after the first find the slots of known names without reading the
// image again; an image unloaded in between leaves its address to another
// whose slots lie elsewhere.
TEST(WFSymbolRebinding, KnownNamesFollowAnotherImageAtAnUnloadedOnesAddress) {
  uid_t (*real)() = reinterpret_cast<uid_t (*)()>(dlsym(RTLD_DEFAULT, "geteuid"));
  WFSymbolRebinding a[] = {{"geteuid", reinterpret_cast<void*>(&fakeEuidA), nullptr}};
  WFSymbolRebinding b[] = {{"geteuid", reinterpret_cast<void*>(&fakeEuidB), nullptr}};
  WFSymbolRebinding restore[] = {{"geteuid", reinterpret_cast<void*>(real), nullptr}};
  const int euid = static_cast<int>(syscall(SYS_geteuid));
  ElfW(Addr) firstBase = 0;
  {
    RebindTestLib lib;
    ASSERT_TRUE(lib.loaded());
    firstBase = lib.base();
    ASSERT_EQ(wf_rebind_symbols(a, 1), 0);
    EXPECT_EQ(lib.probe("wf_rebind_probe_geteuid")(), 5150);
    ASSERT_EQ(wf_rebind_symbols(restore, 1), 0);
    EXPECT_EQ(lib.probe("wf_rebind_probe_geteuid")(), euid);
  }
  // The first library was closed at the end of its scope, before this load, so its address range
  // can be taken again.
  RebindTestLib other(WF_REBIND_TEST_OTHER_LIB);
  ASSERT_TRUE(other.loaded()) << dlerror();
  // Usually the loader reuses the freed range; the check below holds either way.
  if (other.base() != firstBase) std::printf("the second library was loaded elsewhere\n");
  // The changed unload count makes this call drop the recorded slots and read the images afresh.
  // With the old record, the write could go to where the first library's slot was, and the probe
  // would still return the real id.
  ASSERT_EQ(wf_rebind_symbols(b, 1), 0);
  EXPECT_EQ(other.probe("wf_rebind_probe_geteuid")(), 6160);
  EXPECT_EQ(other.probe("wf_rebind_probe_others")(), other.probe("wf_rebind_probe_others")());
  ASSERT_EQ(wf_rebind_symbols(restore, 1), 0);
  EXPECT_EQ(other.probe("wf_rebind_probe_geteuid")(), euid);
}

}  // namespace
