// WFUserErrorMergeTable: the run's count of repeated user errors. A report
// whose stack and reason digest is already in the table only raises that
// entry's "ecount" instead of producing a second record; the table is
// written whole to its info file "UserErrorMergeInfo_<stamp>" in the merge
// folder, where a later launch finds the counts and sends them.
//
//   WFUserErrorMergeTable table;
//   table.fixInfoPathOnce(folder, admissionMs);        // first merged report of the run
//   if (table.contains(digest)) table.countRepeat(digest, admissionMs);
//   else table.addFirst(digest, admissionMs);           // "UserErrorMergeStackMessage_<stamp>_<digest>"
//   if (table.changed()) table.writeInfoFile(WFUtility::currentTs());
//
// Entries: digest -> {"ecount": int, "timestamp": ms, "mergeFileName": text};
// the info file holds exactly that dictionary as JSON, written atomically.
// The table's contents are changed and written only on the user-error queue;
// changed(), lastWrite() and hasInfoPath() are atomics that the flush thread
// reads from elsewhere to decide whether to queue a write. A mutex guards the
// entries all the same, so that a test may read them from its own thread.
// Never throws; not for signal handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "wrenfall/platform/value.h"

class WFUserErrorMergeTable {
 public:
  struct Entry {
    int64_t ecount = 0;
    uint64_t timestamp = 0;  // ms since 1970, the latest occurrence's admission
    std::string mergeFileName;
  };

  // Fixes the stamp and the info path at the first call; later calls do
  // nothing. The folder path is used as given.
  void fixInfoPathOnce(const std::string& folder, uint64_t stamp);
  bool hasInfoPath() const { return hasInfoPath_.load(); }
  std::optional<std::string> infoPath() const;
  uint64_t stamp() const;

  bool contains(const std::string& digest) const;
  size_t size() const;
  std::optional<Entry> entry(const std::string& digest) const;
  // One more occurrence: "ecount" + 1, "timestamp" = the admission time; the
  // table is marked changed. False when the digest is unknown.
  bool countRepeat(const std::string& digest, uint64_t admissionMs);
  // The first occurrence: "ecount" 1 and the merge file name of the stamp and
  // digest, which it returns. The table is not marked changed.
  std::string addFirst(const std::string& digest, uint64_t admissionMs);

  // The table as the info file holds it.
  WFValue toValue() const;
  // Writes the info file atomically. Success clears the changed mark and
  // sets the last write to `nowMs`; failure (or no info path) keeps both.
  bool writeInfoFile(uint64_t nowMs);

  bool changed() const { return changed_.load(); }
  // ms since 1970; 0 before the first successful write.
  uint64_t lastWrite() const { return lastWrite_.load(); }

  // "UserErrorMergeStackMessage_<stamp>_<digest>".
  static std::string mergeFileNameFor(uint64_t stamp, const std::string& digest);
  // "UserErrorMergeInfo_<stamp>".
  static std::string infoFileNameFor(uint64_t stamp);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> infoPath_;
  uint64_t stamp_ = 0;
  std::atomic<bool> hasInfoPath_{false};
  std::atomic<bool> changed_{false};
  std::atomic<uint64_t> lastWrite_{0};
};
