// A getaddrinfo of the crash children's own, ahead of the C library's in the
// lookup order (the programs export their symbols), so that libcurl's
// threaded resolver calls it on the resolver thread libcurl starts for each
// name. It passes every call on to the C library's getaddrinfo until armed;
// armed, the next call writes through null: a crash on a thread the game did
// not make, started inside a library after the handlers were installed.
#pragma once

namespace wf_testing {

void armFaultingResolver();

}  // namespace wf_testing
