// WFWeakValue: a weak reference in a box, for lists whose members may go away
// without leaving (the reachability's listeners).
//
//   auto v = WFWeakValue<Listener>::valueWithWeakObject(listener);
//   if (auto l = v.weakObject()) l->changed();   // null once the listener is gone
#pragma once

#include <memory>

template <class T>
class WFWeakValue {
 public:
  static WFWeakValue valueWithWeakObject(const std::shared_ptr<T>& object) {
    WFWeakValue v;
    v.weak_ = object;
    return v;
  }
  std::shared_ptr<T> weakObject() const { return weak_.lock(); }
  // True when it holds exactly that object (also after it is gone, until the
  // address is reused by another owner group).
  bool holds(const std::shared_ptr<T>& object) const {
    return !weak_.owner_before(object) && !object.owner_before(weak_);
  }

 private:
  std::weak_ptr<T> weak_;
};
