# What the agent's libcurl is built with, for both of its builds (sourced by
# tools/linux/build-deps.sh and tools/mingw/build-deps.sh, both configuring
# with CMake): HTTP and HTTPS over OpenSSL, and nothing else.
#
#   curl_cmake_flags       the list as CMake definitions

# Protocols left out.
CURL_PROTOCOLS_OFF=(ldap ldaps rtsp dict telnet tftp pop3 imap smb smtp gopher mqtt ftp file)
# Libraries left out, by their CMake variables.
CURL_LIBRARIES_OFF=(CURL_ZLIB CURL_BROTLI CURL_ZSTD CURL_USE_LIBPSL USE_LIBIDN2 USE_NGHTTP2 CURL_USE_LIBSSH2 USE_LIBRTMP
                    CURL_USE_GSSAPI)

curl_cmake_flags() {
  local p l
  echo -DCURL_USE_OPENSSL=ON -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  for l in "${CURL_LIBRARIES_OFF[@]}"; do echo "-D$l=OFF"; done
  for p in "${CURL_PROTOCOLS_OFF[@]}"; do echo "-DCURL_DISABLE_${p^^}=ON"; done
}
