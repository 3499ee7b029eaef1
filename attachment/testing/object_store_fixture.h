// A test fixture for the object-storage client: a temporary data folder, a
// configuration of its own, and the local object store on a run-time port
// whose provider-pattern host resolves to 127.0.0.1 and whose certificate
// authority the client trusts (verification stays on).
//
//   TEST_F(ObjectStoreFixture, Uploads) {
//     auto out = upload(credential(0), writeZip(3 << 20));
//     EXPECT_EQ(out.response->statusCode, 200);
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "attachment/WFZMOCredential.h"
#include "attachment/WFZMORequestAPI.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/object_store.h"

class ObjectStoreFixture : public ::testing::Test {
 protected:
  static constexpr const char* kReportId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  static constexpr const char* kSecretId = "AKIDTEST";
  static constexpr const char* kSecretKey = "test/secret+key=";
  static constexpr const char* kToken = "session-token";

  void SetUp() override;
  void TearDown() override;

  // A credential map the collection server would hand out; vendor 0 or 1.
  WFZMOCredential credential(int vendor) const;
  // `size` random bytes under a zip name of the object-storage folder.
  std::string writeZip(size_t size, const std::string& appId = "app", bool screenshot = false) const;
  // The object path the store keeps for such a zip.
  static std::string objectPath(const std::string& appId = "app", bool screenshot = false);
  static std::string readFile(const std::string& path);

  struct Outcome {
    std::optional<std::string> body;
    std::optional<WFZMOURLResponse> response;
    std::optional<WFError> error;
    int calls = 0;
  };
  // Uploads and waits for the one completion.
  Outcome upload(const WFZMOCredential& credential, const std::string& zipPath,
                 const std::shared_ptr<WFZMOStatistics>& statistics = nullptr);

  platform::testing::TempDataDir dir_;
  wf_testing::ScopedReportSettings settings_;
  std::shared_ptr<WFSDKConfig> config_;
  std::unique_ptr<wf_test::ObjectStore> store_;
  std::string host_;
};
