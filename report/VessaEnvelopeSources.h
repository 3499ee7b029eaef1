// The application, device and network values that every request envelope
// carries, gathered in one record. The built-in provider reads them from the
// bundle, device and run-time environment records (WFBundle, WFDevice,
// WFRuntimeEnvironmentInfo); hosts and tests may install their own.
//
//   VessaEnvelopeSources s = VessaCurrentEnvelopeSources();
//   VessaSetEnvelopeSourcesProvider([] { VessaEnvelopeSources s; s.model = "Test1,1"; return s; });
//   VessaSetEnvelopeSourcesProvider(nullptr);   // back to the built-in one
//
// Thread-safe; the provider runs on the caller's thread and must not throw.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct VessaEnvelopeSources {
  // application record
  std::string bundleIdentifier;
  std::string fullVersion = "unknown";
  std::optional<std::string> customdChannel;
  std::optional<std::string> build;
  std::string appName;
  std::optional<std::string> checkedChannel;
  // device record
  std::string model;
  std::string fullSysVer;
  std::optional<std::string> cpuBrand;
  std::string deviceIdentifier;
  std::optional<std::string> vfdi;
  std::string fingerPrint;
  bool isDevDevice = false;
  // run-time environment
  std::string networkAPN = "unknown";
  std::optional<std::string> networkTypeName;
};

using VessaEnvelopeSourcesProvider = std::function<VessaEnvelopeSources()>;

// The values of the moment, from the installed provider.
VessaEnvelopeSources VessaCurrentEnvelopeSources();
// Installs a provider; nullptr restores the built-in one.
void VessaSetEnvelopeSourcesProvider(VessaEnvelopeSourcesProvider provider);
