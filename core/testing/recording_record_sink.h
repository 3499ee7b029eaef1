// The crash module as the user-exception handler sees it, for the core's
// tests: keeps every record it is handed, and lets a test wait for records
// that are finished on another thread.
//
//   auto sink = std::make_shared<wf_core_test::RecordingRecordSink>();
//   WFCrashUserExceptionHandler::setRecordSink(sink);
//   ... report ...
//   ASSERT_TRUE(sink->waitForCount(1));
//   EXPECT_EQ(sink->calls()[0].record->type(), "104");
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFCrashUserExceptionHandler.h"

namespace wf_core_test {

class RecordingRecordSink : public WFUserExceptionRecordSink {
 public:
  struct Call {
    bool userErrorPath = false;
    std::shared_ptr<WFPBExceptionUpload> record;
    std::optional<std::string> mergeFileName;
    std::optional<std::string> attachmentPath;
  };

  void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) override {
    add({false, record, std::nullopt, std::nullopt});
  }
  void reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                           const std::optional<std::string>& mergeFileName,
                           const std::optional<std::string>& attachmentPath) override {
    add({true, record, mergeFileName, attachmentPath});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Waits (at most 10 s) until `n` records have arrived.
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  void add(Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

}  // namespace wf_core_test
