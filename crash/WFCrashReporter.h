// The crash reporter: the one object through which the rest of the SDK talks
// to crash capture while the process lives. It switches the crash handlers
// on and off, holds the crash-incident flag and the module exclude filter,
// forwards the two crash-time events to its delegate (the crash module), and
// serves live stacks: the main thread's, every thread's (raw, symbolicated
// later), a cached snapshot of the loaded images, stack lines and image lists
// for reports.
//
//   WFCrashReporter& r = WFCrashReporter::sharedReporter();
//   r.setDelegate(crashModule);
//   r.enableCrashReporter(nullptr);
//   auto raw = r.allThreadCallStackRawCapture();              // on the caller's thread, brief
//   auto report = r.symbolicateAllThreadCallStackReport(raw);  // later, on a queue
//
// The main thread's capture holds it through the shared suspension table
// and copies only its registers, return addresses and name while it is held.
// The all-thread capture holds nobody: every other thread is signalled at
// once and walks its own stack into a slot made for it; objects are made and
// addresses resolved afterwards. The calling thread is never suspended.
// Everything runs on the caller's thread; nothing here is for signal handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "crash/WFBinImage.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFCrashReportModel.h"
#include "crash/WFStackFrame.h"
#include "foundation/WFError.h"
#include "platform/loader.h"
#include "wrenfall/platform/value.h"
#include "report/schema/WFPBVessaPkg.h"
#include "wrenfall/WrenfallExport.h"

class WFSDKConfig;
struct WFLiveThreadSnapshot;

// The crash reporter's delegate (the crash module). Both operations are
// optional: a delegate says which it implements through the responds
// queries, and only those are called, synchronously, on the thread that
// triggers them (the crashing thread at crash time).
class WFCrashReporterDelegate {
 public:
  virtual ~WFCrashReporterDelegate() = default;
  // The first crash of the process has been trapped.
  virtual bool respondsToDidCrashHappened() const { return false; }
  virtual void didCrashHappened() {}
  // The crash model is complete; build and send the report before returning.
  virtual bool respondsToWillSendCrashReport() const { return false; }
  virtual void willSendCrashReport() {}
};

class WFCrashReporter {
 public:
  // Created on first use, never destroyed.
  static WFCrashReporter& sharedReporter();

  WFCrashReporter(const WFCrashReporter&) = delete;
  WFCrashReporter& operator=(const WFCrashReporter&) = delete;

  // ---- crash incident and delegate ----

  // Stores the flag; YES also tells the delegate didCrashHappened.
  void setCrashIncident(bool incident);
  bool hasCrashIncident() const;
  std::shared_ptr<WFCrashReporterDelegate> delegate() const;
  void setDelegate(std::shared_ptr<WFCrashReporterDelegate> delegate);
  // Tells the delegate willSendCrashReport.
  void sendLiveCrashReport();

  // ---- handlers ----

  // What installs the crash handlers (the exception-handler unit registers
  // itself here); the masks are its handler-type masks.
  struct HandlerHooks {
    std::function<void(uint64_t mask)> install;
    std::function<void(uint64_t mask)> uninstall;
    std::function<void()> check;
  };
  void setHandlerHooks(HandlerHooks hooks);
  // Prepares crash capture (suspension handler, the unwinder's first load,
  // the loader rescan, the thread-capture buffers) and installs the handlers
  // of mask 23. Returns true; `error` is never written.
  bool enableCrashReporter(WFError* error);
  // Uninstalls mask 23. Returns false; `error` is never written.
  bool disableCrashReporter(WFError* error);
  // Lets handlers that another library replaced re-install themselves.
  // Returns false.
  bool detectiveCrashReporterRunning();

  // ---- exclude filter ----

  std::optional<std::vector<std::string>> callStackSymbolExcludeFilter() const;
  void setCallStackSymbolExcludeFilter(const std::optional<std::vector<std::string>>& filter);
  // The first filter entry found as " entry " in one of the lines, else nullopt.
  std::optional<std::string> accidentShouldIgnoredAccordingCallStackSymbols(
      const std::optional<std::vector<std::string>>& callStackSymbols) const;

  // ---- live stacks ----

  // Where the configuration comes from (the manager's `config`); without a
  // source, or before start, tidType reads 0.
  using ConfigSource = std::shared_ptr<WFSDKConfig> (*)();
  static void setConfigSource(ConfigSource source);

  // The main thread's instruction pointer and return addresses; nullopt on
  // the main thread itself, or when it cannot be held or walked.
  std::optional<std::vector<uint64_t>> mainThreadCallStackReturnAddresses();
  // The same for any thread of the process (the thread that drives the main
  // run loop, say).
  std::optional<std::vector<uint64_t>> threadCallStackReturnAddresses(uint32_t tid);
  // A new model holding the main thread's symbolicated stack; null as above.
  std::shared_ptr<WFCrashReportModel> mainThreadCallStackSymbols();
  // A new model with every capturable thread's raw return addresses (no
  // symbols, no images); null when no thread could be captured. The same as
  // the two halves below, one after the other.
  std::shared_ptr<WFCrashReportModel> allThreadCallStackRawCapture();
  // The raw capture in two halves. The first, on the caller's thread, asks
  // every other thread at once to walk its own stack (each is taken as it
  // stood at that moment, whenever it gets to answer) and copies the
  // caller's stack in use (a deep one is walked at once); it waits for
  // nobody. The second, on any thread and any time later, awaits the answers
  // (until a deadline counted from the first half), walks the caller's copy
  // and makes the model. Null from the first when the thread list cannot be
  // read; a snapshot dropped without the second half is collected then.
  std::shared_ptr<WFLiveThreadSnapshot> beginAllThreadCallStackCapture();
  std::shared_ptr<WFCrashReportModel> finishAllThreadCallStackCapture(
      const std::shared_ptr<WFLiveThreadSnapshot>& snapshot);
  // The raw capture symbolicated, with the images its frames name.
  std::shared_ptr<WFCrashReportModel> symbolicateAllThreadCallStackReport(
      const std::shared_ptr<WFCrashReportModel>& raw);
  std::shared_ptr<WFCrashReportModel> allThreadCallStackSymbols();

  // ---- images ----

  // Every loaded image, from a cache that holds while no image was added
  // and the count is unchanged. The same list object until then.
  std::shared_ptr<const std::vector<WFBinImage>> wf_allBinaryImagesSnapshot();
  // The snapshot's images whose name is in `modules`, in load order.
  std::vector<WFBinImage> wf_binaryImagesFilteredByModules(const std::set<std::string>& modules);
  std::vector<WFBinImage> wf_binaryImagesFilteredByModules(const std::vector<std::string>& modules);

  // ---- text helpers ----

  // The C string as UTF-8 text; `defaultValue` for null or invalid UTF-8
  // ("" when that is nullopt too).
  static std::string cstringToNSString(const char* text, const std::optional<std::string>& defaultValue);
  // "%#018llx".
  static std::string formatAddress(uint64_t address);
  // The hexadecimal number at the start of the text ("0x" optional); 0 if none.
  static uint64_t hexStringToUnsignedLongLong(const std::string& text);
  // One stack line: index, module column, address, image base, "+ offset".
  static std::string frameWithIndex(int32_t index, const std::optional<std::string>& module,
                                    uint64_t loadAddress, uint64_t baseAddress);
  // One line per element of a JSON array of addresses (numbers, or
  // hexadecimal texts; anything else is address 0); module names of the
  // resolved ones are appended to `modules` when given. nullopt for a
  // missing or empty array.
  static std::optional<std::vector<std::string>> stackFormat(const WFValue& addresses,
                                                             std::vector<std::string>* modules);
  // AppInfo messages of the loaded images (read afresh) whose names are in
  // the list; an empty list for nullopt; nullopt when the loader fails.
  static std::optional<std::vector<WFPBAppInfo>> reportBinImagesForWFPBAppInfoWithModuleFilterArray(
      const std::optional<std::vector<std::string>>& modules);
  // One line "name uuid arch base end\n" per loaded image.
  static void reportBinImagesForWFPBAppInfoWithIter(const std::function<void(const std::string&)>& iter);

 private:
  WFCrashReporter() = default;

  mutable std::mutex mutex_;
  bool crashIncident_ = false;
  std::shared_ptr<WFCrashReporterDelegate> delegate_;
  std::optional<std::vector<std::string>> excludeFilter_;
  HandlerHooks hooks_;
};

// The loader's add-image callback: drops the image cache.
void wf_dyld_image_added(const platform::ImageView& image);
// Drops the image cache; the caller holds its mutex.
void wf_binaryImageCacheInvalidate();

// Frames for `count` return addresses: module, base, offset and symbol of
// each; an address equal to 1 yields no frame. nullopt for a null array or
// a count of 0 or less. Suspends nothing; not while a thread is held. Every
// address is looked up as it is: outside callers rely on these answers.
WF_EXPORT std::optional<std::vector<WFStackFrame>> WFThreadBacktraceSymbolicate(const uintptr_t* addresses,
                                                                                int32_t count);

// Where the addresses of a list came from, which decides where each is
// looked up. A return address points after its call; when the call was the
// caller's last instruction (a call of a function that does not return,
// such as abort) it points at the next function, so it is looked up one
// byte back. An interrupted instruction (a thread's instruction pointer, the
// frame above a signal frame) and the signal return trampoline itself are
// looked up as they are. The frame keeps the address itself as its
// `loadAddress`, and the offsets it prints count from it.
enum class WFAddressOrigin {
  kAsGiven,          // each as it is
  kThreadWalk,       // a held thread's walk: its instruction pointer, then return addresses
  kReturnAddresses,  // a call stack taken by the code itself (backtrace): return addresses
};

// What the loader answered for each address looked up so far. The threads
// of one capture share most of their frames: one cache for one pass over
// them saves the lookups. Valid while no image is unloaded, so kept for
// one pass only.
using WFSymbolLookupCache = std::unordered_map<uint64_t, wf_address_symbol_info>;
// As above, each address looked up as its origin says, answering from
// `cache` (when given, and filling it) where it can. The cache is keyed by
// the looked-up address.
std::optional<std::vector<WFStackFrame>> WFThreadBacktraceSymbolicate(const uintptr_t* addresses, int32_t count,
                                                                      WFAddressOrigin origin,
                                                                      WFSymbolLookupCache* cache = nullptr);

// The stack-text service behind getStackTrace (the public interface, or the
// stuck monitor until there is one, registers it).
using WFStackTraceForwarder = bool (*)(int32_t tid, char* buffer, uint64_t length);
void WFSetStackTraceForwarder(WFStackTraceForwarder forwarder);

extern "C" {
// One thread's symbolicated stack as text in `buffer` (cut to length - 1
// bytes); false for a null buffer, a length of 0 or an empty stack.
WF_EXPORT bool getStackTrace(int32_t tid, char* buffer, uint64_t length);
}
