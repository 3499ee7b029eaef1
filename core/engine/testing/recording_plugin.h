// A channel plug-in for tests of the routing layer, the wrapper and the
// agent: it records every call (selector and arguments as JSON) and answers
// only the selectors a test lets it answer. Register it under a class name
// with ScopedPluginClass, which puts back whatever class had that name.
//
//   auto plugin = std::make_shared<RecordingPlugin>();
//   ScopedPluginClass cls("TestChanPlugin", plugin);
//   QEL::QELCrashIMPL::SetUserId("TestChan", "u");
//   EXPECT_EQ(plugin->calls()[0].selector, QELSelector::setUserId);
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/engine/QELCrashDelegate.h"
#include "platform/object_runtime.h"

// The answered set steers only respondsToSelector. A method called directly is recorded even if
// its selector is not in the set, so whether a call was held back must be judged by the caller's
// side.
class RecordingPlugin : public QELCrashDelegate {
 public:
  // `args` keeps the arguments in the order of the method's parameters; an absent text becomes a
  // default WFValue.
  struct Call {
    std::string selector;
    WFValue args;
  };

  // Answers every selector unless `answered` is given.
  RecordingPlugin() {
    for (const char* s : QELSelector::kOptional) answered_.insert(s);
  }
  // Limits the answers to the given selectors. An empty set leaves only what the base class
  // answers by itself.
  explicit RecordingPlugin(std::set<std::string> answered) : answered_(std::move(answered)) {}

  bool respondsToSelector(const std::string& selector) const override {
    // The base class is asked as well, so a selector it answers cannot be switched off by leaving
    // it out of the set.
    return answered_.count(selector) != 0 || QELCrashDelegate::respondsToSelector(selector);
  }

  // Returns a copy, so a test can look through it while other threads go on recording.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Forgets the calls only; the prepared answers and the stored memory callback stay.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

  // Results of the getters.
  Text textAnswer = std::string("answer");
  // The answer fields have no lock: set them before another thread can call the getters.
  int64_t threadIdAnswer = 77;
  bool boolAnswer = true;
  int32_t exceptionTypeAnswer = 9;
  // The block of the last setMemoryNearLimitCallback.
  std::function<void(uint64_t, uint64_t)> memoryCallback;

  void configCallbackTypeBeforeInit(int32_t t) override { record(QELSelector::configCallbackTypeBeforeInit, {t}); }
  void configCrashHandleTimeout(int32_t s) override { record(QELSelector::configCrashHandleTimeout, {s}); }
  void initCrashReport(const Text& appId, bool u, bool d, const Text& url) override {
    record(QELSelector::initCrashReport, {j(appId), u, d, j(url)});
  }
  void reportLog(int32_t level, const Text& tag, const Text& log) override {
    record(QELSelector::reportLog, {level, j(tag), j(log)});
  }
  void setUserData(const Text& k, const Text& v) override { record(QELSelector::setUserData, {j(k), j(v)}); }
  void setUserId(const Text& id) override { record(QELSelector::setUserId, {j(id)}); }
  void setAppId(const Text& id) override { record(QELSelector::setAppId, {j(id)}); }
  void setUserSceneTag(const Text& tag, bool up) override { record(QELSelector::setUserSceneTag, {j(tag), up}); }
  // The two overloads are recorded under different selectors, so a test can tell which one the
  // caller chose. An absent extInfo is recorded as a default WFValue.
  void reportException(int32_t c, const Text& n, const Text& m, const Text& s, const std::optional<WFValue>& ext,
                       const Text& json, bool quit, int32_t dump, const Text& path) override {
    record(QELSelector::reportException,
           {c, j(n), j(m), j(s), ext.has_value() ? *ext : WFValue(), j(json), quit, dump, j(path)});
  }
  void reportException(int32_t c, const Text& n, const Text& m, const Text& s, const std::optional<WFValue>& ext,
                       const Text& json, bool quit, int32_t dump, const Text& path, int32_t option) override {
    // Same order as the overload above, with the option added last, at index 9.
    record(QELSelector::reportExceptionWithOption,
           {c, j(n), j(m), j(s), ext.has_value() ? *ext : WFValue(), j(json), quit, dump, j(path), option});
  }
  void reportLogInfo(const Text& t, const Text& m) override { record(QELSelector::reportLogInfo, {j(t), j(m)}); }
  void setIsAppForeground(bool f) override { record(QELSelector::setIsAppForeground, {f}); }
  void setAppVersion(const Text& v) override { record(QELSelector::setAppVersion, {j(v)}); }
  void initWithAppId(const Text& id) override { record(QELSelector::initWithAppId, {j(id)}); }
  void configCrashServerUrlBeforeInit(const Text& u) override {
    record(QELSelector::configCrashServerUrlBeforeInit, {j(u)});
  }
  void configDefaultBeforeInit(const Text& c, const Text& v, const Text& u, int64_t d) override {
    record(QELSelector::configDefaultBeforeInit, {j(c), j(v), j(u), d});
  }
  void configCrashReporterLogLevelBeforeInit(int32_t l) override {
    record(QELSelector::configCrashReporterLogLevelBeforeInit, {l});
  }
  void configDebugModeBeforeInit(bool d) override { record(QELSelector::configDebugModeBeforeInit, {d}); }
  void logRecord(int32_t l, const Text& m) override { record(QELSelector::logRecord, {l, j(m)}); }
  void setLogPath(const Text& p) override { record(QELSelector::setLogPath, {j(p)}); }
  // The empty array is spelled out because plain {} would make a default WFValue instead. The
  // other methods without parameters do the same.
  void closeCrashReport() override { record(QELSelector::closeCrashReport, WFValue::array()); }
  void reregisterCrashHandler() override { record(QELSelector::reregisterCrashHandler, WFValue::array()); }
  int64_t getCrashThreadId() override {
    record(QELSelector::getCrashThreadId, WFValue::array());
    return threadIdAnswer;
  }
  void setAppDeviceId(const Text& id) override { record(QELSelector::setAppDeviceId, {j(id)}); }
  // The four text getters share `textAnswer`; setting it to nullopt makes them all answer that
  // there is no text.
  Text getBackendDeviceId() override {
    record(QELSelector::getBackendDeviceId, WFValue::array());
    return textAnswer;
  }
  void setCustomizedMatchID(const Text& id) override { record(QELSelector::setCustomizedMatchID, {j(id)}); }
  Text getSDKSessionID() override {
    record(QELSelector::getSDKSessionID, WFValue::array());
    return textAnswer;
  }
  Text getCrashUUID() override {
    record(QELSelector::getCrashUUID, WFValue::array());
    return textAnswer;
  }
  Text getLastSessionUserId() override {
    record(QELSelector::getLastSessionUserId, WFValue::array());
    return textAnswer;
  }
  // Shares `boolAnswer` with getStackTraceWithTid, so one setting changes both.
  bool isLastSessionCrash() override {
    record(QELSelector::isLastSessionCrash, WFValue::array());
    return boolAnswer;
  }
  int32_t getExceptionType(const Text& n) override {
    record(QELSelector::getExceptionType, {j(n)});
    return exceptionTypeAnswer;
  }
  void setServerEnv(const Text& e) override { record(QELSelector::setServerEnv, {j(e)}); }
  void setEngineInfo(const Text& a, const Text& b, const Text& c, const Text& d) override {
    record(QELSelector::setEngineInfo, {j(a), j(b), j(c), j(d)});
  }
  void enableDetailedPageTracing(bool e) override { record(QELSelector::enableDetailedPageTracing, {e}); }
  void useSavedUserId(bool u) override { record(QELSelector::useSavedUserId, {u}); }
  void setOomLogPath(const Text& p) override { record(QELSelector::setOomLogPath, {j(p)}); }
  void reportJank(int32_t c, const Text& n, const Text& m, const Text& s, const Text& json, int32_t option,
                  const Text& path) override {
    record(QELSelector::reportJank, {c, j(n), j(m), j(s), j(json), option, j(path)});
  }
  void reportStuckWithThreadIndex(int32_t index, int32_t maxChecks, double interval, const Text& n, const Text& m,
                                  const Text& extra, int32_t dump, const Text& path) override {
    record(QELSelector::reportStuckWithThreadIndex, {index, maxChecks, interval, j(n), j(m), j(extra), dump, j(path)});
  }
  // Records whether the buffer is null, not its address, which would differ from run to run.
  // Nothing is written to the buffer, even when the answer is true.
  bool getStackTraceWithTid(int32_t tid, char* buffer, uint64_t length) override {
    record(QELSelector::getStackTraceWithTid, {tid, buffer == nullptr, length});
    return boolAnswer;
  }
  void setEngineMainThread() override { record(QELSelector::setEngineMainThread, WFValue::array()); }
  void enableMallocLogger(bool e, bool n) override { record(QELSelector::enableMallocLogger, {e, n}); }
  void setMemoryNearLimitCallback(std::function<void(uint64_t, uint64_t)> cb, uint64_t threshold, int64_t limit,
                                  double interval) override {
    // The test for an empty callback has to come before the move below, after which `cb` no longer
    // has a known content. The callback is kept so that a test can call it as the SDK would.
    record(QELSelector::setMemoryNearLimitCallback, {static_cast<bool>(cb), threshold, limit, interval});
    memoryCallback = std::move(cb);
  }

 private:
  static WFValue j(const Text& t) { return t.has_value() ? WFValue(*t) : WFValue(); }
  // The one place that appends to the list, under the lock, so calls from several threads are kept
  // whole and in the order in which they got the lock.
  void record(const char* selector, WFValue args) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({selector, std::move(args)});
  }

  // Filled only by the constructors and read without the lock afterwards.
  std::set<std::string> answered_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Registers `object` (its one instance) under `className` for the scope.
class ScopedPluginClass {
 public:
  // The earlier class must be looked up before the new one is registered, or the scope would put
  // itself back at the end. The lookup uses `name_` because `className` has been moved from by
  // then.
  ScopedPluginClass(std::string className, std::shared_ptr<platform::objc::Object> object)
      : name_(std::move(className)), previous_(platform::objc::classNamed(name_)) {
    platform::objc::ClassInfo info;
    info.name = name_;
    // The lambda holds a shared pointer, so the object lives at least as long as this
    // registration, and every request gets the same instance.
    info.make = [object] { return object; };
    platform::objc::registerClass(std::move(info));
  }
  // Puts the earlier class back, or removes the name if there was none. Scopes for the same name
  // must therefore end in reverse order, as nested blocks do.
  ~ScopedPluginClass() {
    if (previous_ != nullptr) {
      platform::objc::registerClass(*previous_);
    } else {
      platform::objc::unregisterClass(name_);
    }
  }
  // A copy would run the restoring step a second time, possibly over a later registration.
  ScopedPluginClass(const ScopedPluginClass&) = delete;
  ScopedPluginClass& operator=(const ScopedPluginClass&) = delete;

 private:
  // Must stay declared before `previous_`, whose initializer reads it; members are initialized in
  // the order of declaration.
  std::string name_;
  // Shared ownership keeps the earlier class description alive while another one is registered
  // under its name.
  std::shared_ptr<const platform::objc::ClassInfo> previous_;
};
