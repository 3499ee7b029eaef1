// Forced ahead of every C++ file of the thread-sanitizer build.
//
// Debian's libprotobuf is built without the thread sanitizer, and protobuf's
// map field adds two members to its base class when a file is compiled with
// it: the inline code of such a build and the library then disagree on the
// object's layout, and reflection over any map field (the serializer's, the
// local collection server's) reads past the members it means. Reading the
// header once with the sanitizer's macro hidden gives every file the
// library's layout; everything else keeps the sanitizer's view (the C++
// runtime's configuration is read first, so its annotations stay on).
//
// The header reaches <iostream> by way of the arena, whose static stream
// initialiser would then sit in every object of the build, the crash path's
// first stage among them, which must run no constructor of the runtime's.
// The streams' own headers are read; <iostream> is skipped here and left for
// the files that ask for it.
#if defined(__SANITIZE_THREAD__)
#include <bits/c++config.h>
#include <istream>
#include <ostream>
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#define WF_IOSTREAM_SKIPPED 1
#endif
#include <google/protobuf/map_field.h>
#ifdef WF_IOSTREAM_SKIPPED
#undef _GLIBCXX_IOSTREAM
#undef WF_IOSTREAM_SKIPPED
#endif
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
