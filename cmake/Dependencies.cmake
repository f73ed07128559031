# The libraries the program links, under one set of target names:
#   OpenSSL::SSL OpenSSL::Crypto, kelvora::curl, kelvora::zip, kelvora::httplib,
#   kelvora::json, kelvora::boost (headers), kelvora::stacktrace, kelvora::zlib.
# On Linux they are Debian's packages, but for libcurl and cpp-httplib, built
# from Debian's source packages into KELVORA_DEPS_PREFIX
# (tools/linux/build-deps.sh); for Windows all are cross-built from Debian's
# source packages into KELVORA_DEPS_PREFIX (tools/mingw/build-deps.sh), with
# the header-only JSON and Boost headers taken from the build machine.
find_package(Threads REQUIRED)

if(NOT WIN32)
  # libcurl (static, HTTP and HTTPS only) and cpp-httplib (header and source)
  # come from tools/linux/build-deps.sh; the rest are Debian's packages.
  set(KELVORA_DEPS_PREFIX "${CMAKE_BINARY_DIR}/deps" CACHE PATH "prefix made by tools/linux/build-deps.sh")
  if(NOT EXISTS "${KELVORA_DEPS_PREFIX}/.complete")
    message(FATAL_ERROR "${KELVORA_DEPS_PREFIX} is not a prefix made by tools/linux/build-deps.sh: "
                        "run `make build` (or tools/linux/build-deps.sh ${CMAKE_BINARY_DIR})")
  endif()
  set(P "${KELVORA_DEPS_PREFIX}")
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost REQUIRED)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_library(kelvora::curl STATIC IMPORTED GLOBAL)
  set_target_properties(kelvora::curl PROPERTIES IMPORTED_LOCATION "${P}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${P}/include" INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;Threads::Threads")
  # cpp-httplib's definitions, compiled once here rather than in every file
  # that includes the header.
  add_library(kelvora_httplib STATIC "${P}/src/httplib.cc")
  target_include_directories(kelvora_httplib SYSTEM PUBLIC "${P}/include")
  target_compile_definitions(kelvora_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
  # Not ours to change; -O1 is plenty for a set-up page and the test service.
  target_compile_options(kelvora_httplib PRIVATE -w -O1)
  target_link_libraries(kelvora_httplib PUBLIC OpenSSL::SSL Threads::Threads)
  add_library(kelvora::httplib ALIAS kelvora_httplib)
  add_library(kelvora::zip ALIAS PkgConfig::LIBZIP)
  add_library(kelvora::zlib ALIAS ZLIB::ZLIB)
  add_library(kelvora::json ALIAS nlohmann_json::nlohmann_json)
  add_library(kelvora::boost ALIAS Boost::headers)
  # Boost.Stacktrace header-only over GCC's own libbacktrace (function names,
  # files and lines from the executable's debug information); asked of gcc,
  # so that a clang build finds it too.
  find_program(KELVORA_GCC NAMES gcc-12 gcc REQUIRED)
  execute_process(COMMAND ${KELVORA_GCC} -print-file-name=libbacktrace.a OUTPUT_VARIABLE backtrace_lib
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${KELVORA_GCC} -print-file-name=include/backtrace.h OUTPUT_VARIABLE backtrace_h
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${backtrace_lib}" OR NOT IS_ABSOLUTE "${backtrace_h}")
    message(FATAL_ERROR "GCC's libbacktrace is missing (libgcc-12-dev)")
  endif()
  add_library(kelvora_stacktrace INTERFACE)
  target_compile_definitions(kelvora_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE
                             "BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE=<${backtrace_h}>")
  target_link_libraries(kelvora_stacktrace INTERFACE Boost::headers "${backtrace_lib}" ${CMAKE_DL_LIBS})
  add_library(kelvora::stacktrace ALIAS kelvora_stacktrace)
  return()
endif()

if(NOT KELVORA_DEPS_PREFIX OR NOT EXISTS "${KELVORA_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR "KELVORA_DEPS_PREFIX must name a prefix made by tools/mingw/build-deps.sh (make windows)")
endif()
set(P "${KELVORA_DEPS_PREFIX}")

function(kelvora_static_lib name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${P}/lib/${lib}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${P}/include")
endfunction()

kelvora_static_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
kelvora_static_lib(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
kelvora_static_lib(kelvora_zlib libz.a)
add_library(kelvora::zlib ALIAS kelvora_zlib)

kelvora_static_lib(kelvora::curl libcurl.a)
set_property(TARGET kelvora::curl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET kelvora::curl PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL ws2_32 crypt32 bcrypt wldap32)

kelvora_static_lib(kelvora::zip libzip.a)
set_property(TARGET kelvora::zip PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET kelvora::zip PROPERTY INTERFACE_LINK_LIBRARIES kelvora_zlib bcrypt advapi32)

add_library(kelvora::httplib INTERFACE IMPORTED GLOBAL)
set_target_properties(kelvora::httplib PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${P}/include"
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;Threads::Threads")

# Header-only libraries come from the build machine's own packages, seen
# through a folder of links that holds nothing else of /usr/include.
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(entry nlohmann boost)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} is missing: run `make deps`")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${host_headers}/${entry}" SYMBOLIC)
endforeach()
add_library(kelvora::json INTERFACE IMPORTED GLOBAL)
target_include_directories(kelvora::json SYSTEM INTERFACE "${host_headers}")
add_library(kelvora::boost INTERFACE IMPORTED GLOBAL)
target_include_directories(kelvora::boost SYSTEM INTERFACE "${host_headers}")
# Boost.Stacktrace through the debugging engine: function names where the
# executable's symbols allow, else module and address.
add_library(kelvora::stacktrace INTERFACE IMPORTED GLOBAL)
set_target_properties(kelvora::stacktrace PROPERTIES INTERFACE_COMPILE_DEFINITIONS "BOOST_STACKTRACE_USE_WINDBG"
  INTERFACE_LINK_LIBRARIES "kelvora::boost;ole32;dbgeng")
