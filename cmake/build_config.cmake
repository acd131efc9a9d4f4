# Turns the build-time settings into a generated header, src/../generated/velmor/build_config.h.
# The files are read at configure time; editing one of them reconfigures the build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${VELMOR_SERVER_CONFIG}" "${VELMOR_MANIFEST_PUBKEY}")

file(READ "${VELMOR_SERVER_CONFIG}" VELMOR_SERVER_CONFIG_TEXT)
file(READ "${VELMOR_MANIFEST_PUBKEY}" VELMOR_MANIFEST_PUBKEY_TEXT)
string(STRIP "${VELMOR_MANIFEST_PUBKEY_TEXT}" VELMOR_MANIFEST_PUBKEY_TEXT)
string(LENGTH "${VELMOR_MANIFEST_PUBKEY_TEXT}" _velmor_key_len)
if(NOT _velmor_key_len EQUAL 44)
  message(FATAL_ERROR "VELMOR_MANIFEST_PUBKEY must hold 44 Base64 characters: ${VELMOR_MANIFEST_PUBKEY}")
endif()
if(VELMOR_EXTRA_CA AND NOT EXISTS "${VELMOR_EXTRA_CA}")
  message(FATAL_ERROR "VELMOR_EXTRA_CA names a missing file: ${VELMOR_EXTRA_CA}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
  ${CMAKE_BINARY_DIR}/generated/velmor/build_config.h @ONLY)
