# What the agent's libcurl is built with, for both of its builds (sourced by
# tools/linux/build-deps.sh, which configures with CMake, and by
# tools/mingw/build-deps.sh, which uses the configure script): HTTP and HTTPS
# over OpenSSL, and nothing else.
#
#   curl_cmake_flags       the list as CMake definitions
#   curl_configure_flags   the list as configure options

# Protocols left out.
CURL_PROTOCOLS_OFF=(ldap ldaps rtsp dict telnet tftp pop3 imap smb smtp gopher mqtt ftp file)
# Libraries left out: the configure name, then the CMake variable.
CURL_LIBRARIES_OFF=(zlib:CURL_ZLIB brotli:CURL_BROTLI zstd:CURL_ZSTD libpsl:CURL_USE_LIBPSL libidn2:USE_LIBIDN2
                    nghttp2:USE_NGHTTP2 libssh2:CURL_USE_LIBSSH2 librtmp:USE_LIBRTMP gssapi:CURL_USE_GSSAPI)

curl_cmake_flags() {
  local p l
  echo -DCURL_USE_OPENSSL=ON -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  for l in "${CURL_LIBRARIES_OFF[@]}"; do echo "-D${l#*:}=OFF"; done
  for p in "${CURL_PROTOCOLS_OFF[@]}"; do echo "-DCURL_DISABLE_${p^^}=ON"; done
}

curl_configure_flags() {  # <OpenSSL prefix>
  local p l
  echo "--with-openssl=$1" --without-ca-bundle --without-ca-path --disable-manual
  for l in "${CURL_LIBRARIES_OFF[@]}"; do echo "--without-${l%%:*}"; done
  for p in "${CURL_PROTOCOLS_OFF[@]}"; do echo "--disable-$p"; done
}
