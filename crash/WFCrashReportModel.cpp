/*
 * Implements the parts of the report model that need a lock, a check or some text building. Most
 * fields belong to one model, but the session UUID sits outside all of them behind its own lock.
 * The identifier joins the two: it reads the session value once and then keeps its own copy.
 */
#include "crash/WFCrashReportModel.h"

#include "crash/WFModelFormat.h"
#include "foundation/WFConstants.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"

namespace {

struct SessionUuid {
  std::mutex lock;
  std::optional<std::string> uuid;
};

SessionUuid& sessionUuid() {
  // Never deleted, so a thread that still runs while the process exits can use the lock.
  static SessionUuid* s = new SessionUuid;
  return *s;
}

}  // namespace

WFCrashReportModel& WFCrashReportModel::sharedReport() {
  static WFCrashReportModel* shared = new WFCrashReportModel;
  return *shared;
}

void WFCrashReportModel::setCrashUuidOfThisSession(const std::optional<std::string>& uuid) {
  SessionUuid& s = sessionUuid();
  std::lock_guard<std::mutex> g(s.lock);
  s.uuid = uuid;
}

std::optional<std::string> WFCrashReportModel::crashUuidOfThisSession() {
  SessionUuid& s = sessionUuid();
  std::lock_guard<std::mutex> g(s.lock);
  return s.uuid;
}

std::shared_ptr<WFThreadInfo> WFCrashReportModel::crashedThread() const {
  std::lock_guard<std::mutex> lock(crashedThreadLock_);
  return crashedThread_;
}

void WFCrashReportModel::setCrashedThread(std::shared_ptr<WFThreadInfo> v) {
  {
    std::lock_guard<std::mutex> lock(crashedThreadLock_);
    crashedThread_.swap(v);
  }
  // The old value (now in v) is released outside the lock.
}

// A capture that came back empty leaves the earlier list in place; setThreads is the way to clear
// it.
void WFCrashReportModel::setThreadList(const std::vector<std::shared_ptr<WFThreadInfo>>& list) {
  if (!list.empty()) threads_.set(list);
}

void WFCrashReportModel::setImageList(const std::vector<WFBinImage>& list) {
  if (!list.empty()) images_.set(list);
}

void WFCrashReportModel::setRegisterList(const std::vector<WFRegisters>& list) {
  if (!list.empty()) registers_.set(list);
}

std::string WFCrashReportModel::threadState() const {
  auto crashed = crashedThread();
  // With no crashed thread set the header says 0, the same text as for a thread whose index is 0.
  std::string out = wf_model::format("Thread %d crashed with X86_64 Thread State (64-bit):",
                                     crashed ? static_cast<int>(crashed->index()) : 0);
  auto regs = registers_.load();
  if (!regs) return out;
  for (size_t i = 0; i < regs->size(); ++i) {
    // The break comes before each group of four, so the text never ends in one: 21 registers start
    // rows at i = 0, 4, 8, 12, 16 and 20, the last holding one register.
    if (i % 4 == 0) out += "\n";
    out += (*regs)[i].description();
  }
  return out;
}

std::string WFCrashReportModel::identifier() {
  // Instance lock first, then the class lock: always in that order.
  std::lock_guard<std::mutex> g(identifierLock_);
  // Checked under the lock, so threads racing on the first read all get the same UUID.
  if (identifier_) return *identifier_;
  std::optional<std::string> session = crashUuidOfThisSession();
  if (session && !session->empty()) {
    identifier_ = *session;
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] [CrashUuid] WFCrashReportModel.identifier 使用预生成 UUID: " + *identifier_);
    }
  } else {
    identifier_ = WFUtility::generateUUID();
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] [CrashUuid] WFCrashReportModel.identifier 即时生成 UUID: " + *identifier_ +
                      " (预生成为空)");
    }
  }
  return *identifier_;
}
