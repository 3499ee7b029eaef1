// WFCommonModule: the base of every switchable service (the crash module,
// session reporting, the run-time monitors, reachability and the run-time
// environment). The manager enables and disables modules by class name; a
// module that dies half-way through enabling leaves a guard value in the
// settings store, so that the next launches skip it for a day.
//
//   class MyMonitor : public WFCommonModule {
//    public:
//     static MyMonitor& sharedManager();
//     static std::string constructSelector() { return "sharedManager"; }
//     std::string className() const override { return "MyMonitor"; }
//     bool enableModule() override {
//       if (isEnabled()) return true;
//       setFinished(false);        // guard on: "MyMonitor" = seconds since 2001
//       ... start ...
//       setEnable(true);
//       setFinished(true);         // guard off
//       return true;
//     }
//   };
//   WF_REGISTER_MODULE_CLASS(MyMonitor, sharedManager);   // in the .cpp
//
// The registration makes the class known to the object runtime under its name,
// answering the class selector "constructSelector" (its text) and the selector
// it names; `make` hands out the singleton (never destroyed). The manager finds
// a module with platform::objc::classNamed(name) and casts what `make`
// returns to WFCommonModule.
//
// Concurrency: `enable` is read and written under the object's lock;
// `finished` and the guard value are written by the enabling thread (the
// manager enables modules one at a time). Not for signal handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/object_runtime.h"

class WFCommonModule : public platform::objc::Object {
 public:
  WFCommonModule();
  ~WFCommonModule() override;
  WFCommonModule(const WFCommonModule&) = delete;
  WFCommonModule& operator=(const WFCommonModule&) = delete;

  // The class's name: the settings key of the module's guard value.
  virtual std::string className() const { return "WFCommonModule"; }

  bool isEnabled() const;
  void setEnable(bool enable);

  bool isFinished() const { return finished_.load(); }
  // false: stores the guard value (seconds since 1 January 2001, a double)
  // under className() as a persisted setting; true: removes it. Setting the
  // value it already has does nothing.
  void setFinished(bool finished);

  // Base answers: enable/disable do nothing and answer false; shouldEnable
  // answers true.
  virtual bool enableModule();
  virtual bool disableModule();
  virtual bool shouldEnable();

  // The name of the class method that returns the singleton ("new" here).
  static std::string constructSelector() { return "new"; }

  // Answers for the operations every module has.
  bool respondsToSelector(const std::string& selector) const override;

  // Seconds since 1 January 2001 00:00:00 UTC, the unit of guard values.
  static double timeIntervalSinceReferenceDate();

 private:
  mutable std::mutex lock_;
  bool enable_ = false;
  std::atomic<bool> finished_{true};
};

// Makes a module class known to the object runtime (see above). GETTER is the
// static member returning the singleton by reference; its name must equal
// CLASS::constructSelector().
#define WF_REGISTER_MODULE_CLASS(CLASS, GETTER)                                            \
  static const bool WF_OBJC_CONCAT(wf_module_registered_, __LINE__) = [] {                \
    ::platform::objc::ClassInfo info;                                                      \
    info.name = #CLASS;                                                                    \
    /* A non-owning pointer: the singleton is never destroyed. */                          \
    info.make = [] {                                                                       \
      return std::shared_ptr<::platform::objc::Object>(                                    \
          std::shared_ptr<::platform::objc::Object>(), &CLASS::GETTER());                  \
    };                                                                                     \
    info.classMethods["constructSelector"] = [](const WFValue&) {                          \
      return WFValue(CLASS::constructSelector());                                          \
    };                                                                                     \
    info.classMethods[#GETTER] = [](const WFValue&) { return WFValue(); };                 \
    ::platform::objc::registerClass(std::move(info));                                      \
    return true;                                                                           \
  }()
