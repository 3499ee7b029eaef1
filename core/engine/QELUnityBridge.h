// The engine bridge: the engine's callback function and the two observers
// that turn the observer registry's requests into engine callback calls
// (ids 1011 to 1014).
//
//   QELUnityBridge::SetBridge(&engineCallback);
//   QEL::QELCrash::SetCrashObserver(new CrashObserver);
//   char* text = QELUnityBridge::pInvokeHandleCallback(1012, 3, 0);
//
// The observers run on the report pipeline's threads, also while a crash is
// being handled; they allocate, so they are not for signal handlers.
#pragma once

#include "wrenfall/QELTypes.h"
#include "wrenfall/WrenfallAdapter.h"

class QELUnityBridge {
 public:
  // The last function given wins; null clears it.
  static void SetBridge(WFEngineCallback callback);
  static WFEngineCallback bridge();
  // The engine's answer, or null (with a debug line) when no callback is set.
  static char* pInvokeHandleCallback(int id, int first, int second);
};

// Ids 1011 (extra data, copied into the record's buffer) and 1012 (extra
// message, handed back as the engine's text).
class CrashObserver : public QEL::QELCrashObserver {
 public:
  int OnCrashExtraDataNotify(const QEL::QELInnerCrashRet& record) override;
  const char* OnCrashExtraMessageNotify(int reportType) override;
};

// Ids 1013 (log file path, at most 1023 bytes, in a new allocation the
// registry takes over) and 1014 (upload result).
class CrashLogObserver : public QEL::QELCrashLogObserver {
 public:
  char* OnCrashSetLogPathNotify(int reportType) override;
  void OnCrashLogUploadResultNotify(int reportType, int result) override;
};
