# Build settings of the command layer; included by src/app/CMakeLists.txt once mavren_app exists.
#
# The debug pass phrase is a deployment setting. Only its SHA-256 goes into the build, never the phrase:
#   cmake -DMAVREN_DEBUG_PHRASE_SHA256=$(printf %s 'word:word:12345' | sha256sum | cut -d' ' -f1) ...
# Left empty, no pass phrase exists and debug mode cannot be switched on.
set(MAVREN_DEBUG_PHRASE_SHA256 "" CACHE STRING "SHA-256 (64 hex digits) of the debug pass phrase")
if(NOT MAVREN_DEBUG_PHRASE_SHA256 STREQUAL "" AND NOT MAVREN_DEBUG_PHRASE_SHA256 MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "MAVREN_DEBUG_PHRASE_SHA256 must be 64 hexadecimal digits")
endif()
string(LENGTH "${MAVREN_DEBUG_PHRASE_SHA256}" _mavren_phrase_len)
if(NOT _mavren_phrase_len EQUAL 0 AND NOT _mavren_phrase_len EQUAL 64)
  message(FATAL_ERROR "MAVREN_DEBUG_PHRASE_SHA256 must be 64 hexadecimal digits")
endif()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/debug.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS MAVREN_DEBUG_PHRASE_SHA256="${MAVREN_DEBUG_PHRASE_SHA256}")

