/*
 * Gives back the whole file as raw data, or an empty store object when the path is unset, empty,
 * not a regular file or unreadable.
 */
#include "report/WFMmapUploadOperation.h"

#include <filesystem>

#include "platform/paths.h"

WFMmapUploadOperation::WFMmapUploadOperation(std::optional<std::string> path) : path_(std::move(path)) {}

WFStoreObject WFMmapUploadOperation::model() {
  if (!path_ || path_->empty()) return WFStoreObject();
  // With an error code the file check reports a failed lookup as false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path_, ec)) return WFStoreObject();
  std::string bytes;
  if (!platform::readFile(*path_, &bytes)) return WFStoreObject();
  return WFStoreObject::data(std::move(bytes));
}
