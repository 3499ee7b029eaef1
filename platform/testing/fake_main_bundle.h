// Gives the main bundle an information dictionary (and resource folder and
// store receipt) of the test's own while the object lives, then puts the old
// ones back.
//
//   platform::testing::FakeMainBundle bundle({{"CFBundleShortVersionString", "1.2"}});
//   bundle.setResourceDirectory(dir.path());
#pragma once

#include <optional>
#include <string>

#include "platform/main_bundle.h"

namespace platform::testing {

class FakeMainBundle {
 public:
  explicit FakeMainBundle(const WFValue& info = WFValue::object()) {
    auto& b = MainBundle::shared();
    oldInfo_ = b.infoDictionary();
    oldResources_ = b.resourceDirectory();
    oldReceipt_ = b.appStoreReceiptURL();
    b.replaceInfoDictionary(info);
  }
  ~FakeMainBundle() {
    auto& b = MainBundle::shared();
    b.replaceInfoDictionary(oldInfo_);
    b.setResourceDirectory(oldResources_);
    b.setAppStoreReceiptURL(oldReceipt_);
  }
  FakeMainBundle(const FakeMainBundle&) = delete;
  FakeMainBundle& operator=(const FakeMainBundle&) = delete;

  void set(const std::string& key, const WFValue& value) { MainBundle::shared().setInfoValue(key, value); }
  void setResourceDirectory(const std::string& path) { MainBundle::shared().setResourceDirectory(path); }
  void setAppStoreReceiptURL(const std::optional<std::string>& url) {
    MainBundle::shared().setAppStoreReceiptURL(url);
  }

 private:
  WFValue oldInfo_;
  std::string oldResources_;
  std::optional<std::string> oldReceipt_;
};

}  // namespace platform::testing
