/*
 * Renders an image and its addresses as report text through printf-style patterns.
 */
#include "crash/WFBinImage.h"

#include "crash/WFModelFormat.h"

std::string WFBinImage::debugDescription() const {
  // The casts match %llx, since uint64_t is unsigned long on some platforms.
  return wf_model::format("%#018llx - %#018llx %s %s <%s> %s", static_cast<unsigned long long>(baseAddress_),
                          static_cast<unsigned long long>(endAddress_), name_.c_str(), arch_.c_str(), uuid_.c_str(),
                          path_.c_str());
}

std::string WFBinImage::formatAddress(uint64_t address) {
  return wf_model::format("%#018llx", static_cast<unsigned long long>(address));
}
