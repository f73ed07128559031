# Writes build_id.cc; run at build time by the kelvora_build_id target.
set(hash "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 7 hash)
  endif()
endif()
set(content "// Generated at build time; do not edit.
#include \"main/build_id.h\"
namespace kelvora::buildid {
const char kVersion[] = \"${VERSION}\";
const char kCommitHash[] = \"${hash}\";
const char kToolchainName[] = \"${TOOLCHAIN_NAME}\";
const char kToolchainVersion[] = \"${TOOLCHAIN_VERSION}\";
}  // namespace kelvora::buildid
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
