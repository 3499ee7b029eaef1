// WFInstallProcessSources: the one place where the manager's start hands the
// foundation the values that only the layers above it own (user id, scene
// tag, the companion SDK's identifiers, the SDK version text, the free-gap
// switch of the configuration, the app-state trail), so that the memory-sample
// record, the memory text of every report and the crash-record file describe
// this run.
//
//   WFInstallProcessSources();   // once, from WFWrenfallManager's start
//
// Every call replaces the whole table of WFDevice::setReportSources, so a
// source added later belongs here, beside the others, not in a second call
// elsewhere. Thread-safe; not for signal handlers.
#pragma once

void WFInstallProcessSources();
