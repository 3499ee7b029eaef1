# Build settings that more than one folder reads, generated once into
# ${PROJECT_BINARY_DIR}/WFBuildSettings.h (a definition on the command line
# cannot carry every character a key may hold).

set(WF_STRATEGY_DES_KEY "T{#k9!Wy" CACHE STRING
  "DES key (8 ASCII characters) with which strategy answers are enciphered")
string(LENGTH "${WF_STRATEGY_DES_KEY}" _wf_key_length)
if(NOT _wf_key_length EQUAL 8 OR WF_STRATEGY_DES_KEY MATCHES "[\"\\\\]" OR NOT WF_STRATEGY_DES_KEY MATCHES "^[ -~]+$")
  message(FATAL_ERROR "WF_STRATEGY_DES_KEY must be 8 printable ASCII characters without quotes or backslashes")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/WFBuildSettings.h.in ${PROJECT_BINARY_DIR}/WFBuildSettings.h @ONLY)
