// The hardware profile of the machine, printed as the system profiler prints
// its hardware data type: one "Label: value" line per known fact.
//
//   std::string text = platform::SystemProfiler::hardwareReport();
//   // "      Model Name: ThinkPad X1 Carbon\n"
//   // "      Model Identifier: 20XW0055GE\n"
//   // "      Hardware UUID: 4C4C4544-0042-3510-8051-B7C04F4A4D32\n"
//
// Facts come from /sys/class/dmi/id: "Model Name" from product_family (else
// product_name), "Model Identifier" from product_name, "Hardware UUID" from
// product_uuid in upper case. A fact that is missing, unreadable (product_uuid
// is readable by root only) or one of the placeholders firmware writers leave
// ("To Be Filled By O.E.M.", an all-zero UUID, ...) gives no line: an
// identifier that every such machine shares would merge their reports.
//
// Tests replace the whole report (platform/testing/fake_system_profiler.h).
// Thread-safe; not async-signal-safe.
#pragma once

#include <functional>
#include <string>

namespace platform {

class SystemProfiler {
 public:
  // The report of the hardware data type ("SPHardwareDataType"); the empty
  // text when nothing is known.
  static std::string hardwareReport();

  // The report built from the DMI folder given (tests point it at a folder
  // of their own).
  static std::string hardwareReportFromDmi(const std::string& dmiFolder);

  // Replaces what hardwareReport() returns; an empty function restores the
  // machine's own. Returns the previous replacement.
  using Provider = std::function<std::string()>;
  static Provider setProviderForTesting(Provider provider);
};

}  // namespace platform
