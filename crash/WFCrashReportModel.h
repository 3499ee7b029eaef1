// The in-memory description of one crash or stack report. The crash-time
// routine fills the process-wide shared model on the crashing thread; live
// captures (stall, stuck, user errors) fill fresh models; the crash module,
// the crash-record file, the report pipeline and the monitors read them.
//
//   WFCrashReportModel& m = WFCrashReportModel::sharedReport();
//   m.setCrashType(2);
//   m.setCrashName(std::string("SIGSEGV"));
//   m.setThreadList(threads);                    // empty lists are ignored
//   std::string dump = m.threadState();          // register dump text
//   std::string id = m.identifier();             // the session's crash UUID
//
//   auto live = std::make_shared<WFCrashReportModel>();   // a live capture
//
// The crash fields (flags, time, category, type, name, reason, fault
// address, exception, crashed thread) are atomic: the crashing thread writes
// them while the report pipeline and monitors read. Lists are replaced whole,
// never changed in place, so a reader that took one keeps a consistent list.
// Text setters take nullopt for nil. Not for signal handlers: setters
// allocate, and the object fields take short internal locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFBinImage.h"
#include "crash/WFMemoryData.h"
#include "crash/WFRegisters.h"
#include "crash/WFThreadInfo.h"
#include "foundation/WFAtomicObject.h"
#include "platform/exception.h"

class WFCrashReportModel {
 public:
  WFCrashReportModel() = default;
  WFCrashReportModel(const WFCrashReportModel&) = delete;
  WFCrashReportModel& operator=(const WFCrashReportModel&) = delete;

  // The one model of the real crash, created on first use, never reset.
  static WFCrashReportModel& sharedReport();
  // The session's crash UUID, shared by every model (set once by the start).
  static void setCrashUuidOfThisSession(const std::optional<std::string>& uuid);
  static std::optional<std::string> crashUuidOfThisSession();

  bool isHandlingCrash() const { return crashHandling_.load(); }
  void setCrashHandling(bool v) { crashHandling_.store(v); }
  bool isCrashedDuringCrashHandling() const { return crashedDuringCrashHandling_.load(); }
  void setCrashedDuringCrashHandling(bool v) { crashedDuringCrashHandling_.store(v); }

  // Nothing sets or reads it.
  std::optional<std::string> key() const { return key_.get(); }
  void setKey(const std::optional<std::string>& v) { key_.set(v); }

  // Milliseconds since 1970; 0 until set.
  double crashedTime() const { return crashedTime_.load(); }
  void setCrashedTime(double v) { crashedTime_.store(v); }
  std::optional<std::string> crashCategory() const { return crashCategory_.get(); }
  void setCrashCategory(const std::optional<std::string>& v) { crashCategory_.set(v); }
  // 1 uncaught exception, 2 signal, 0 otherwise.
  int64_t crashType() const { return crashType_.load(); }
  void setCrashType(int64_t v) { crashType_.store(v); }
  std::optional<std::string> crashName() const { return crashName_.get(); }
  void setCrashName(const std::optional<std::string>& v) { crashName_.set(v); }
  std::optional<std::string> crashReason() const { return crashReason_.get(); }
  void setCrashReason(const std::optional<std::string>& v) { crashReason_.set(v); }
  std::optional<std::string> faultAddress() const { return faultAddress_.get(); }
  void setFaultAddress(const std::optional<std::string>& v) { faultAddress_.set(v); }
  std::shared_ptr<const platform::Exception> uncaughtException() const { return uncaughtException_.load(); }
  void setUncaughtException(std::shared_ptr<const platform::Exception> v) { uncaughtException_.store(std::move(v)); }
  std::shared_ptr<WFThreadInfo> crashedThread() const;
  void setCrashedThread(std::shared_ptr<WFThreadInfo> v);

  std::vector<std::shared_ptr<WFThreadInfo>> threads() const { return listOr(threads_); }
  void setThreads(std::vector<std::shared_ptr<WFThreadInfo>> v) { threads_.set(std::move(v)); }
  std::vector<WFRegisters> registers() const { return listOr(registers_); }
  void setRegisters(std::vector<WFRegisters> v) { registers_.set(std::move(v)); }
  std::vector<WFBinImage> images() const { return listOr(images_); }
  void setImages(std::vector<WFBinImage> v) { images_.set(std::move(v)); }
  // nullopt when the code dump is off.
  std::optional<std::vector<WFMemoryData>> textCodeDataArray() const { return textCodeDataArray_.get(); }
  void setTextCodeDataArray(const std::optional<std::vector<WFMemoryData>>& v) { textCodeDataArray_.set(v); }
  std::optional<std::string> luaBacktrace() const { return luaBacktrace_.get(); }
  void setLuaBacktrace(const std::optional<std::string>& v) { luaBacktrace_.set(v); }

  // Replace the list only when the new one has at least one element: the
  // crash-time routine and the live captures go through these.
  void setThreadList(const std::vector<std::shared_ptr<WFThreadInfo>>& list);
  void setImageList(const std::vector<WFBinImage>& list);
  void setRegisterList(const std::vector<WFRegisters>& list);

  // "Thread %d crashed with X86_64 Thread State (64-bit):" and the registers,
  // four to a line.
  std::string threadState() const;

  // The report's crash UUID, fixed on first read: the session's UUID when one
  // is set, else a fresh one.
  std::string identifier();

 private:
  template <class T>
  static T listOr(const WFAtomicObject<T>& field) {
    auto p = field.load();
    return p ? *p : T();
  }

  std::atomic<bool> crashHandling_{false};
  std::atomic<bool> crashedDuringCrashHandling_{false};
  WFAtomicObject<std::string> key_;
  std::atomic<double> crashedTime_{0};
  WFAtomicObject<std::string> crashCategory_;
  std::atomic<int64_t> crashType_{0};
  WFAtomicObject<std::string> crashName_;
  WFAtomicObject<std::string> crashReason_;
  WFAtomicObject<std::string> faultAddress_;
  WFAtomicObject<platform::Exception> uncaughtException_;
  // A lock rather than std::atomic<std::shared_ptr>, as in WFAtomicObject
  // (the thread info itself is shared and changed by its holders).
  mutable std::mutex crashedThreadLock_;
  std::shared_ptr<WFThreadInfo> crashedThread_;
  WFAtomicObject<std::vector<std::shared_ptr<WFThreadInfo>>> threads_;
  WFAtomicObject<std::vector<WFRegisters>> registers_;
  WFAtomicObject<std::vector<WFBinImage>> images_;
  WFAtomicObject<std::vector<WFMemoryData>> textCodeDataArray_;
  WFAtomicObject<std::string> luaBacktrace_;

  std::mutex identifierLock_;
  std::optional<std::string> identifier_;
};
