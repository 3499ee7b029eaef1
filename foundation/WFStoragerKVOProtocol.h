// WFStoragerKVOProtocol: what a subscriber to settings changes implements.
//
//   class StrategyWatcher : public WFStoragerKVOProtocol {
//     void dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) override {...}
//   };
//   WFStorager::sharedInstance().addSubscriber(watcher, WFPersistentStrategy);
//
// The store calls subscribers on its subscription queue, never on the saving
// thread; notifications of successive saves may run at the same time and in
// any order. Not called from signal handlers.
#pragma once

#include <string>

#include "foundation/WFStoreObject.h"

class WFStoragerKVOProtocol {
 public:
  virtual ~WFStoragerKVOProtocol() = default;

  // The key's new value; nil after a removal.
  virtual void dataManagerNotifyValue(const WFStoreObject& value, const std::string& key) = 0;

  // Whether the object answers dataManagerNotifyValue. The store asks before
  // subscribing and before each call; an object that only forwards (a proxy
  // whose target is gone, say) answers false.
  virtual bool respondsToDataManagerNotifyValue() const { return true; }
};
