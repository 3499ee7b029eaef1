// The shared libraries are made from static libraries; CMake wants one source.
