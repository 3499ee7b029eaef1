/*
 * Counts user errors by digest in a map and writes the whole map as one JSON object.
 * fixInfoPathOnce has to come first: addFirst builds file names from the stamp it stores, and
 * writeInfoFile returns false without its path. After that addFirst creates an entry, countRepeat
 * raises it and sets the changed mark, and a successful writeInfoFile clears the mark.
 */
#include "core/WFUserErrorMergeTable.h"

#include "platform/paths.h"

std::string WFUserErrorMergeTable::mergeFileNameFor(uint64_t stamp, const std::string& digest) {
  return "UserErrorMergeStackMessage_" + std::to_string(stamp) + "_" + digest;
}

std::string WFUserErrorMergeTable::infoFileNameFor(uint64_t stamp) {
  return "UserErrorMergeInfo_" + std::to_string(stamp);
}

void WFUserErrorMergeTable::fixInfoPathOnce(const std::string& folder, uint64_t stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call must not move the stamp, since names already returned by addFirst carry it.
  if (infoPath_) return;
  stamp_ = stamp;
  std::string path = folder;
  // "a/b" and "a/b/" give the same path; an empty folder gets no slash, which would point at the
  // root.
  if (!path.empty() && path.back() != '/') path += '/';
  infoPath_ = path + infoFileNameFor(stamp);
  hasInfoPath_.store(true);
}

std::optional<std::string> WFUserErrorMergeTable::infoPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return infoPath_;
}

uint64_t WFUserErrorMergeTable::stamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stamp_;
}

bool WFUserErrorMergeTable::contains(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(digest) != 0;
}

size_t WFUserErrorMergeTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::optional<WFUserErrorMergeTable::Entry> WFUserErrorMergeTable::entry(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool WFUserErrorMergeTable::countRepeat(const std::string& digest, uint64_t admissionMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return false;
  ++it->second.ecount;
  it->second.timestamp = admissionMs;
  changed_.store(true);
  return true;
}

std::string WFUserErrorMergeTable::addFirst(const std::string& digest, uint64_t admissionMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // For a digest already present this would restart the count at 1, so callers ask contains()
  // first.
  Entry& e = entries_[digest];
  e.ecount = 1;
  e.timestamp = admissionMs;
  // The name takes the run's stamp, not the admission time: stamp 1000 and admission 1005 give
  // "..._1000_<digest>".
  e.mergeFileName = mergeFileNameFor(stamp_, digest);
  return e.mergeFileName;
}

WFValue WFUserErrorMergeTable::toValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  WFValue table = WFValue::object();
  for (const auto& [digest, e] : entries_) {
    table[digest] = WFValue{{"ecount", e.ecount}, {"timestamp", e.timestamp}, {"mergeFileName", e.mergeFileName}};
  }
  return table;
}

bool WFUserErrorMergeTable::writeInfoFile(uint64_t nowMs) {
  // infoPath() and toValue() each lock the mutex, which is not recursive, so it must not be held
  // here.
  std::optional<std::string> path = infoPath();
  if (!path) return false;
  try {
    const std::string bytes = toValue().dump();
    // A failed write leaves the changed mark set, so the counts still show as unsaved.
    if (!platform::writeFileAtomically(*path, bytes)) return false;
  } catch (...) {
    return false;
  }
  // Counting and writing both run on the user-error queue, so no repeat can
  // mark the table between the copy written and this clear.
  changed_.store(false);
  lastWrite_.store(nowMs);
  return true;
}
