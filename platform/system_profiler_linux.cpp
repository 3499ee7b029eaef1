/*
 * Builds the hardware report from DMI text files, unless a replacement provider is installed. Each
 * value is read and trimmed, then checked as a placeholder or as a UUID, and gets a line only if
 * it passes. Nothing is cached, so each call without a replacement reads the files again. The
 * provider is the only state shared between calls, and one mutex guards it.
 */
#include "platform/system_profiler.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

// Never freed, so it stays usable while other static objects are destroyed at exit.
std::mutex& providerMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Hold providerMutex() for as long as the returned reference is in use.
SystemProfiler::Provider& provider() {
  static SystemProfiler::Provider* p = new SystemProfiler::Provider;
  return *p;
}

// Returns the first line only, and an empty text if the file cannot be opened; the checks below
// reject an empty text.
std::string readDmi(const std::string& folder, const char* name) {
  std::ifstream in(folder + "/" + name);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  size_t first = 0;
  while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  line.erase(0, first);
  // A value with a line break or a control byte would forge a label line.
  for (char& c : line) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
    // blanked.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

// Compares the whole text without regard to case: "None" matches, "Nonesuch" does not. The empty
// entry covers missing files.
bool isPlaceholderText(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kPlaceholders[] = {
      "", "to be filled by o.e.m.", "to be filled by oem", "default string", "system product name",
      "system version", "not specified", "not applicable", "none", "n/a", "na", "0", "123456789",
      "oem", "o.e.m.", "unknown", "invalid", "x.x",
  };
  for (const char* p : kPlaceholders) {
    if (v == p) return true;
  }
  return false;
}

// A UUID text that identifies this machine: 32 hex digits (dashes aside) that
// are neither all one digit nor the well-known firmware filler.
bool isUsableUUID(const std::string& v) {
  std::string hex;
  for (char c : v) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return false;
  // Digits were upper-cased above, so a mix of "f" and "F" also counts as uniform.
  if (std::all_of(hex.begin(), hex.end(), [&](char c) { return c == hex[0]; })) return false;
  if (hex == "03000200040005000006000700080009") return false;
  return true;
}

}  // namespace

std::string SystemProfiler::hardwareReportFromDmi(const std::string& dmiFolder) {
  std::string family = readDmi(dmiFolder, "product_family");
  std::string product = readDmi(dmiFolder, "product_name");
  std::string uuid = readDmi(dmiFolder, "product_uuid");
  std::ostringstream out;
  // The product name may be a placeholder too, hence the second check on the next line.
  const std::string& modelName = !isPlaceholderText(family) ? family : product;
  if (!isPlaceholderText(modelName)) out << "      Model Name: " << modelName << "\n";
  if (!isPlaceholderText(product)) out << "      Model Identifier: " << product << "\n";
  if (isUsableUUID(uuid)) {
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out << "      Hardware UUID: " << uuid << "\n";
  }
  return out.str();
}

std::string SystemProfiler::hardwareReport() {
  Provider replacement;
  {
    std::lock_guard<std::mutex> lock(providerMutex());
    replacement = provider();
  }
  // Called on a copy after the lock is released, so a provider may itself use this class without
  // deadlocking.
  if (replacement) return replacement();
  return hardwareReportFromDmi("/sys/class/dmi/id");
}

// Swaps under one lock and hands back the old provider, so nested replacements can be undone in
// reverse order.
SystemProfiler::Provider SystemProfiler::setProviderForTesting(Provider p) {
  std::lock_guard<std::mutex> lock(providerMutex());
  Provider old = std::move(provider());
  provider() = std::move(p);
  return old;
}

}  // namespace platform
