# One shape for every folder: wf_library() declares its static library,
# wf_test() a GoogleTest program beside it, wf_fuzz() a libFuzzer target whose
# seed corpus also runs as an ordinary test.

include(GNUInstallDirs)

set(WF_MAC_LIBRARIES "" CACHE INTERNAL "static libraries that make up libWrenfallMac")

set(WF_COMMON_FLAGS
  -Wall -Wextra -Wno-unused-parameter
  -fno-omit-frame-pointer -fno-shrink-wrap)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|amd64|aarch64|arm64")
  list(APPEND WF_COMMON_FLAGS -mno-omit-leaf-frame-pointer)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang has no -fno-shrink-wrap.
  list(REMOVE_ITEM WF_COMMON_FLAGS -fno-shrink-wrap)
endif()

# Debug sections are written compressed, in objects and in what is linked.
# Nearly every test program links the whole SDK with its debug information
# (60-200 MB a program), and three presets side by side filled the disk of a
# CI machine; compressed, they take 40% less (debug), 65% less (release). The
# SDK reads only .symtab and .eh_frame of an image, which stay as they are.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(WF_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(WF_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/tests/sanitizers/protobuf_tsan_layout.h>")
  add_link_options(-fsanitize=thread)
endif()

# wf_library(NAME <name> SOURCES ... [DEPS ...] [MAC])
#   MAC: part of libWrenfallMac.
function(wf_library)
  cmake_parse_arguments(A "MAC" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  add_library(wf::${A_NAME} ALIAS ${A_NAME})
  target_compile_options(${A_NAME} PRIVATE ${WF_COMMON_FLAGS})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(A_MAC)
    set(WF_MAC_LIBRARIES ${WF_MAC_LIBRARIES} ${A_NAME} CACHE INTERNAL "")
  endif()
endfunction()

# wf_public_library(<target>): one of the two shared libraries that a game
# links or loads (libWrenfallMac.so, libwf.so). Its users see the public
# headers of include/ alone, under the same name as in the installed package
# (Wrenfall::<target>). Engines open the unversioned name, which stays a link
# to the versioned file.
function(wf_public_library target)
  add_library(Wrenfall::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target} VERSION ${PROJECT_VERSION} SOVERSION 1)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# Links static libraries whole into a shared one.
# (The libraries depend on each other, which CMake's WHOLE_ARCHIVE feature
# refuses; the archives named again after --no-whole-archive are harmless.)
function(wf_link_whole target)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${ARGN} -Wl,--no-whole-archive)
endfunction()

# A test program's sources compile as one unit: they include the same large
# headers (GoogleTest, the JSON library, the wire messages) and instantiate the
# same templates, which compiled once instead of once a file costs a third of
# the processor time. Helpers a test file keeps to itself therefore need names
# of their own within the program (or the file, SKIP_UNITY_BUILD_INCLUSION).
option(WF_TEST_UNITY "Compile each test program's sources as one unit" ON)

# Test programs link with lld: a third of the processor time of the default
# linker on these 60 MB programs, and most of the wall time at the end of a
# build. What ships (the plug-in, the console library) keeps the default one.
find_program(WF_LLD ld.lld)
function(wf_test_linker target)
  if(WF_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # lld's own build id is 8 bytes; the default linker's 20-byte one is what
    # the image tests (and the identifiers in reports) expect of a program.
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--build-id=sha1)
  endif()
endfunction()

# wf_test(NAME <name> SOURCES ... [DEPS ...] [LABEL unit|integration|crash|load] [TIMEOUT s] [SERIAL])
#   LABEL load: end-to-end tests that load every core themselves and bound
#   what a busy machine does; scripts/test runs them when no build runs.
#   SERIAL: CTest runs none of the other tests beside these.
function(wf_test)
  if(NOT WF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${WF_COMMON_FLAGS})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WF_TEST_UNITY)
    set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  wf_test_linker(${A_NAME})
  # Line tables only for the test programs of the optimized build: full debug
  # information at -O3 costs them a third of their compile time, and the
  # libraries under test keep it.
  target_compile_options(${A_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  set(extra_properties "")
  if(WF_SANITIZE STREQUAL "thread" AND A_LABEL STREQUAL "crash")
    # The crash path's second stage formats, symbolicates and allocates
    # inside the handler, under the watchdog, by design: the sanitizer's
    # signal-safety reports are off for the crash suites. The first stage
    # keeps them on (its tests are unit tests that run it in a handler).
    set(extra_properties ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::report_signal_unsafe=0")
  endif()
  if(A_SERIAL)
    list(APPEND extra_properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${extra_properties})
endfunction()

# wf_fuzz(NAME <name> SOURCES ... DEPS ... CORPUS <dir>)
#   With WF_FUZZ the target is a libFuzzer program; otherwise it is a program
#   that replays every file of the seed corpus once, run as a unit test.
function(wf_fuzz)
  if(NOT WF_BUILD_TESTS AND NOT WF_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${WF_COMMON_FLAGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(WF_FUZZ)
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    wf_test_linker(${A_NAME})
    add_test(NAME ${A_NAME}.corpus COMMAND ${A_NAME} ${A_CORPUS})
    set_tests_properties(${A_NAME}.corpus PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
