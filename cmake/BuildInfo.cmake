# Build identity and deployment settings as generated sources.
#
# build_settings.h is written at configure time from the deployment settings;
# every byte is emitted as a hex escape so no setting can break the literal.
# build_id.cc is rewritten at build time (only when its content changes) so
# the commit hash follows the checkout without a reconfigure.

function(kelvora_c_bytes out value)
  string(HEX "${value}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${hex}")
  set(${out} "${esc}" PARENT_SCOPE)
endfunction()

# The release version: the project's version unless a release names another
# (make release VERSION=1.2.0 passes -DKELVORA_VERSION=1.2.0).
set(KELVORA_VERSION "" CACHE STRING "release version (digits and dots); empty: the project's version")
if(KELVORA_VERSION STREQUAL "")
  set(KELVORA_RELEASE_VERSION "${PROJECT_VERSION}")
else()
  set(KELVORA_RELEASE_VERSION "${KELVORA_VERSION}")
endif()
if(NOT KELVORA_RELEASE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "KELVORA_VERSION must look like 1.2.0, not '${KELVORA_RELEASE_VERSION}'")
endif()
if(KELVORA_DEVELOPMENT_BUILD)
  set(KELVORA_DEVELOPMENT_BUILD_C true)
else()
  set(KELVORA_DEVELOPMENT_BUILD_C false)
endif()

kelvora_c_bytes(KELVORA_PASS_PHRASE_C "${KELVORA_PASS_PHRASE}")
kelvora_c_bytes(KELVORA_DEFAULT_PASSWORD_PREFIX_C "${KELVORA_DEFAULT_PASSWORD_PREFIX}")
kelvora_c_bytes(KELVORA_DOWNLOAD_URL_C "${KELVORA_DOWNLOAD_URL}")
kelvora_c_bytes(KELVORA_UPDATE_PUBLISHER_C "${KELVORA_UPDATE_PUBLISHER}")
kelvora_c_bytes(KELVORA_UPDATE_PUBLISHER_CA_KEY_C "${KELVORA_UPDATE_PUBLISHER_CA_KEY}")

set(KELVORA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in"
               "${KELVORA_GENERATED_DIR}/build_settings.h" @ONLY)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KELVORA_TOOLCHAIN_NAME "GCC")
else()
  set(KELVORA_TOOLCHAIN_NAME "${CMAKE_CXX_COMPILER_ID}")
endif()

add_custom_target(kelvora_build_id
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUT=${KELVORA_GENERATED_DIR}/build_id.cc
          -DVERSION=v${KELVORA_RELEASE_VERSION}
          -DTOOLCHAIN_NAME=${KELVORA_TOOLCHAIN_NAME}
          -DTOOLCHAIN_VERSION=${CMAKE_CXX_COMPILER_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildId.cmake
  BYPRODUCTS ${KELVORA_GENERATED_DIR}/build_id.cc
  COMMENT "Stamping build identity")
