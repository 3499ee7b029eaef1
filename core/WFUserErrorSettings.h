// WFUserErrorSettings: the process-wide values that decide which errors the
// game reports are admitted, set from the strategy. The first four follow
// every strategy applied (a missing key keeps the current value); the rest
// are taken once per process, from the first strategy applied.
//
//   WFUserErrorSettings& s = WFUserErrorSettings::shared();
//   if (!s.reportEnable()) return;                       // intake switched off
//   if (random() % 10000 < s.dropThreshold()) return;    // sampled out
//   s.userErrorProcessInStart(strategy, config.get());   // first call only
//
// Scalars are lock-free atomics, readable from any thread. Not for signal
// handlers.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/WFSDKConfig.h"
#include "report/schema/WFPBVessaPkg.h"

class WFUserErrorSettings {
 public:
  // Created on first use, never destroyed.
  static WFUserErrorSettings& shared();

  WFUserErrorSettings(const WFUserErrorSettings&) = delete;
  WFUserErrorSettings& operator=(const WFUserErrorSettings&) = delete;

  // ---- set by every strategy ----
  bool reportEnable() const { return reportEnable_.load(); }
  void setReportEnable(bool v) { reportEnable_.store(v); }
  // per 10000
  uint64_t dropThreshold() const { return dropThreshold_.load(); }
  void setDropThreshold(uint64_t v) { dropThreshold_.store(v); }
  int64_t stackHashMapSize() const { return stackHashMapSize_.load(); }
  void setStackHashMapSize(int64_t v) { stackHashMapSize_.store(v); }
  int64_t maxWaitNum() const { return maxWaitNum_.load(); }
  void setMaxWaitNum(int64_t v) { maxWaitNum_.store(v); }

  // ---- set once ----
  bool mergeEnable() const { return mergeEnable_.load(); }
  // ms
  uint64_t hashFlushInterval() const { return hashFlushInterval_.load(); }
  // seconds; 0 when no flush thread runs
  uint64_t mapFlushInterval() const { return mapFlushInterval_.load(); }

  // The once-per-process settings from the strategy's value map: the
  // configuration's callback time-out and drop filters, the disabled
  // categories, the merge switch and the flush intervals. Later calls do
  // nothing. Answers whether this call took them.
  // `config` may be null (its fields are then not set).
  bool userErrorProcessInStart(const WFPBMvtStrategy& strategy, WFSDKConfig* config);

  // Restores the values of a fresh process (tests, benchmarks).
  void resetForTesting();

 private:
  WFUserErrorSettings() = default;

  std::atomic<bool> reportEnable_{true};
  std::atomic<uint64_t> dropThreshold_{0};
  std::atomic<int64_t> stackHashMapSize_{200};
  std::atomic<int64_t> maxWaitNum_{1000};

  std::atomic<bool> processed_{false};
  std::atomic<bool> mergeEnable_{false};
  std::atomic<uint64_t> hashFlushInterval_{0};
  std::atomic<uint64_t> mapFlushInterval_{0};
};
