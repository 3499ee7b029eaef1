// The one catalogue of ways to make a process die for real: every crash
// test and the demo pick their crash from here by name.
//
//   const wf_testing::CrashTrigger* t = wf_testing::findCrashTrigger("segv-null-write");
//   if (t->prepare) t->prepare();     // before the handlers are installed
//   ...install the handlers...
//   t->fire();                        // does not return
//
// `expectedSignal` is how the process ends when the handlers hand the crash
// on as they should (the way it would end without them); exceptions end by
// SIGABRT. `duringHandling`, when set, is what a crash delegate does inside
// the handling of the first crash (a crash during crash handling).
#pragma once

#include <string>
#include <vector>

namespace wf_testing {

struct CrashTrigger {
  const char* name;
  const char* description;
  int expectedSignal;
  // Runs before the handlers are installed (threads that must exist then).
  void (*prepare)();
  // Crashes the process; does not return.
  void (*fire)();
  // Runs inside the handling of the first crash, when set.
  void (*duringHandling)();
};

const std::vector<CrashTrigger>& crashTriggers();
// How the program reports one error on the calling thread, for the triggers
// that crash among reports ("report-flood-..."): the catalogue links no
// reporting of its own. Set before such a trigger's `prepare`.
void setErrorReporter(void (*report)());
// Null for an unknown name.
const CrashTrigger* findCrashTrigger(const std::string& name);

}  // namespace wf_testing
