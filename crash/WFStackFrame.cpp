/*
 * Turns a stack frame into report text. A shared prefix of index, module column and load address
 * is followed by either the symbol or the base address plus offset; the debug form is built
 * separately and does not pad the module.
 */
#include "crash/WFStackFrame.h"

#include "crash/WFModelFormat.h"
#include "foundation/WFUtility.h"

namespace {
constexpr size_t kModuleColumns = 30;
}

std::string WFStackFrame::prefix() const {
  std::string out = wf_model::format("%-2d", static_cast<int>(index_));
  if (module_) {
    out += ' ';
    out += *module_;
    // Columns count as the platform counts text length (UTF-16 units).
    size_t length = WFUtility::utf16Length(*module_);
    // A 10-unit name gets 20 blanks; one of 30 or more gets none and is not cut, so the address
    // moves right. The test also keeps the unsigned subtraction from wrapping.
    if (length < kModuleColumns) out.append(kModuleColumns - length, ' ');
  } else {
    // "%-30s" of a single blank: one column narrower than with a module.
    out.append(kModuleColumns, ' ');
  }
  out += wf_model::format(" %#018llx ", static_cast<unsigned long long>(loadAddress_));
  return out;
}

std::string WFStackFrame::baseAndOffset() const {
  return wf_model::format("%#018llx ", static_cast<unsigned long long>(baseAddress_)) +
         wf_model::format("+ %llu", static_cast<unsigned long long>(offset_));
}

// A symbol that is set but empty still wins over the offset form.
std::string WFStackFrame::frameSymbol() const { return prefix() + (symbol_ ? *symbol_ : baseAndOffset()); }

std::string WFStackFrame::frame() const { return prefix() + baseAndOffset(); }

std::string WFStackFrame::debugDescription() const {
  return wf_model::format("%-2d %s %#018llx %#018llx + %llu", static_cast<int>(index_),
                          wf_model::textOrNull(module_).c_str(), static_cast<unsigned long long>(loadAddress_),
                          static_cast<unsigned long long>(baseAddress_), static_cast<unsigned long long>(offset_));
}
