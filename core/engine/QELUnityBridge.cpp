/*
 * Keeps the engine's callback in one atomic pointer and turns each observer request into a call on
 * it with an id and two numbers. Text answers travel back in one of three ways: copied into the
 * caller's buffer, passed on as the engine's own pointer, or copied into a new allocation. The
 * upload result ignores the answer.
 */
#include "core/engine/QELUnityBridge.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "wrenfall/QELCrash.h"

namespace {
// Read on report threads while the engine may set it on its own: atomic, so
// a late registration is seen whole.
std::atomic<WFEngineCallback> SendToUnity{nullptr};

constexpr size_t kMaxExtraData = 131071;
constexpr size_t kMaxLogPath = 1023;
}  // namespace

void QELUnityBridge::SetBridge(WFEngineCallback callback) { SendToUnity.store(callback); }

WFEngineCallback QELUnityBridge::bridge() { return SendToUnity.load(); }

char* QELUnityBridge::pInvokeHandleCallback(int id, int first, int second) {
  // Loaded once into a local, so that the null test and the call use the same pointer even if
  // SetBridge stores another in between.
  WFEngineCallback callback = SendToUnity.load();
  if (callback == nullptr) {
    QEL::WFLogger::log(QEL::WFLoggerLevelDebug, QEL::kQELLogTag,
                       "No callback for unity, please do QEL.Init(); first !");
    return nullptr;
  }
  return callback(id, first, second);
}

int CrashObserver::OnCrashExtraDataNotify(const QEL::QELInnerCrashRet& record) {
  const char* text = QELUnityBridge::pInvokeHandleCallback(1011, record.exceptionType, 0);
  if (text == nullptr) text = "";
  if (record.buffer == nullptr || record.bufferLength < 0) return 0;
  size_t n = std::strlen(text);
  if (n > kMaxExtraData) n = kMaxExtraData;
  // With bufferLength 10 and a text of 25 bytes, n ends as 10 and the terminator lands in
  // buffer[10].
  if (n > static_cast<size_t>(record.bufferLength)) n = static_cast<size_t>(record.bufferLength);
  // The caller's buffer holds bufferLength + 1 bytes, so n + 1 fits.
  std::memset(record.buffer, 0, n + 1);
  std::memcpy(record.buffer, text, n);
  record.buffer[n] = '\0';
  if (record.outLength != nullptr) *record.outLength = static_cast<int32_t>(n);
  return static_cast<int>(n);
}

const char* CrashObserver::OnCrashExtraMessageNotify(int reportType) {
  return QELUnityBridge::pInvokeHandleCallback(1012, reportType, 0);
}

char* CrashLogObserver::OnCrashSetLogPathNotify(int reportType) {
  const char* text = QELUnityBridge::pInvokeHandleCallback(1013, reportType, 0);
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n > kMaxLogPath) n = kMaxLogPath;
  // The extra zeroed byte is the terminator, since the copy below moves n bytes without one.
  char* copy = static_cast<char*>(std::calloc(n + 1, 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  return copy;
}

void CrashLogObserver::OnCrashLogUploadResultNotify(int reportType, int result) {
  QELUnityBridge::pInvokeHandleCallback(1014, reportType, result);
}
