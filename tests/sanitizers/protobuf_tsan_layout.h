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
#if defined(__SANITIZE_THREAD__)
#include <bits/c++config.h>
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
