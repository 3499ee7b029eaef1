/*
 * Builds the padded name-and-value text of one register, even when unnamed.
 */
#include "crash/WFRegisters.h"

#include "crash/WFModelFormat.h"

std::string WFRegisters::description() const {
  return wf_model::format("%8s:%#018llx", wf_model::textOrNull(name_).c_str(),
                          static_cast<unsigned long long>(content_));
}
