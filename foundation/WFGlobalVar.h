// Process-wide switches and identifiers that are not part of the
// configuration: values the strategy sets for crash capture and the monitors,
// the identifiers of the current session, match and report, the crashed
// thread, and the cache of the game's user key-values.
//
//   WFGlobalVar& g = WFGlobalVar::sharedManager();
//   g.setcacheUserKV(std::string("level-3"), std::string("C03_stage"));   // value first
//   std::map<std::string, std::string> kv = g.copyCacheUserKV();
//   if (g.dumpTextEnable()) ...
//
// Concurrency: scalar getters are single lock-free loads and may be called
// from a signal handler; object getters return snapshot copies (not for
// signal handlers). The cache is reached only through its five operations,
// which share one recursive lock. Lock order: the manager's lock before this
// one, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/WFAtomicObject.h"

class WFGlobalVar {
 public:
  // Created on the first call (once, even under concurrent first calls) and
  // never destroyed.
  static WFGlobalVar& sharedManager();

  WFGlobalVar(const WFGlobalVar&) = delete;
  WFGlobalVar& operator=(const WFGlobalVar&) = delete;

  // ---- the user key-value cache (keys carry the "C03_" prefix) ----

  // The stored value, or nullopt; a missing key answers nullopt without locking.
  std::optional<std::string> cacheUserKVForKey(const std::optional<std::string>& key) const;
  // Stores the pair; nothing happens when either is missing. Value first.
  void setcacheUserKV(const std::optional<std::string>& value,
                      const std::optional<std::string>& key);
  // A snapshot, unaffected by later changes.
  std::map<std::string, std::string> copyCacheUserKV() const;
  void clearCacheUserKV();
  uint64_t cacheUserKVCount() const;

  // ---- fields ----
  bool canWriteUserKVToMMAP() const { return canWriteUserKVToMMAP_.load(); }
  void setCanWriteUserKVToMMAP(bool v) { canWriteUserKVToMMAP_.store(v); }
  std::optional<std::string> matchId() const { return matchId_.get(); }
  void setMatchId(const std::optional<std::string>& v) { matchId_.set(v); }
  std::optional<std::string> sessionId() const { return sessionId_.get(); }
  void setSessionId(const std::optional<std::string>& v) { sessionId_.set(v); }
  std::optional<std::string> crashUuid() const { return crashUuid_.get(); }
  void setCrashUuid(const std::optional<std::string>& v) { crashUuid_.set(v); }
  bool dumpTextEnable() const { return dumpTextEnable_.load(); }
  void setDumpTextEnable(bool v) { dumpTextEnable_.store(v); }
  // bytes
  uint64_t dumpTextCodeSize() const { return dumpTextCodeSize_.load(); }
  void setDumpTextCodeSize(uint64_t v) { dumpTextCodeSize_.store(v); }
  uint64_t dumpTextFrameSize() const { return dumpTextFrameSize_.load(); }
  void setDumpTextFrameSize(uint64_t v) { dumpTextFrameSize_.store(v); }
  std::optional<std::set<int64_t>> userErrorReportCategoryDisableSet() const {
    return userErrorReportCategoryDisableSet_.get();
  }
  void setUserErrorReportCategoryDisableSet(const std::optional<std::set<int64_t>>& v) {
    userErrorReportCategoryDisableSet_.set(v);
  }
  std::optional<std::set<int64_t>> noMergingErrorTypes() const {
    return noMergingErrorTypes_.get();
  }
  void setNoMergingErrorTypes(const std::optional<std::set<int64_t>>& v) {
    noMergingErrorTypes_.set(v);
  }
  std::optional<std::vector<std::string>> noMergingErrorNames() const {
    return noMergingErrorNames_.get();
  }
  void setNoMergingErrorNames(const std::optional<std::vector<std::string>>& v) {
    noMergingErrorNames_.set(v);
  }
  uint32_t crashThreadId() const { return crashThreadId_.load(); }
  void setCrashThreadId(uint32_t v) { crashThreadId_.store(v); }
  bool crashedCallbackHandleKV() const { return crashedCallbackHandleKV_.load(); }
  void setCrashedCallbackHandleKV(bool v) { crashedCallbackHandleKV_.store(v); }
  // KiB
  int32_t systenLogContentSizeMaxKB() const { return systenLogContentSizeMaxKB_.load(); }
  void setSystenLogContentSizeMaxKB(int32_t v) { systenLogContentSizeMaxKB_.store(v); }
  bool systemLogHookEnable() const { return systemLogHookEnable_.load(); }
  void setSystemLogHookEnable(bool v) { systemLogHookEnable_.store(v); }
  bool systemLogNSLogHookEnable() const { return systemLogNSLogHookEnable_.load(); }
  void setSystemLogNSLogHookEnable(bool v) { systemLogNSLogHookEnable_.store(v); }
  bool systemLogOsLogHookEnable() const { return systemLogOsLogHookEnable_.load(); }
  void setSystemLogOsLogHookEnable(bool v) { systemLogOsLogHookEnable_.store(v); }
  bool systemLogHookForErrorEnable() const { return systemLogHookForErrorEnable_.load(); }
  void setSystemLogHookForErrorEnable(bool v) { systemLogHookForErrorEnable_.store(v); }
  bool enableProtectHandler() const { return enableProtectHandler_.load(); }
  void setEnableProtectHandler(bool v) { enableProtectHandler_.store(v); }

 private:
  WFGlobalVar() = default;

  mutable std::recursive_mutex cacheLock_;
  std::map<std::string, std::string> cacheUserKV_;

  std::atomic<bool> canWriteUserKVToMMAP_{false};
  WFAtomicObject<std::string> matchId_;
  WFAtomicObject<std::string> sessionId_;
  WFAtomicObject<std::string> crashUuid_;
  std::atomic<bool> dumpTextEnable_{false};
  std::atomic<uint64_t> dumpTextCodeSize_{0};
  std::atomic<uint64_t> dumpTextFrameSize_{0};
  WFAtomicObject<std::set<int64_t>> userErrorReportCategoryDisableSet_;
  WFAtomicObject<std::set<int64_t>> noMergingErrorTypes_;
  WFAtomicObject<std::vector<std::string>> noMergingErrorNames_;
  std::atomic<uint32_t> crashThreadId_{0};
  std::atomic<bool> crashedCallbackHandleKV_{false};
  std::atomic<int32_t> systenLogContentSizeMaxKB_{0};
  std::atomic<bool> systemLogHookEnable_{false};
  std::atomic<bool> systemLogNSLogHookEnable_{false};
  std::atomic<bool> systemLogOsLogHookEnable_{false};
  std::atomic<bool> systemLogHookForErrorEnable_{false};
  std::atomic<bool> enableProtectHandler_{false};
};
