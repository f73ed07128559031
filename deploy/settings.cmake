# Deployment settings. These are fixed per deployment and never read from the
# configuration file or the environment. The defaults below are development
# values that only fit development containers and test certificates. A real
# deployment keeps its own values in a file of this kind (outside the tree)
# and names it at release time (make release SETTINGS=clinic-settings.cmake,
# which preloads it with cmake -C); single values can also be passed at
# configure time, for example
#   cmake -DKELVORA_PASS_PHRASE=... -DKELVORA_DEFAULT_PASSWORD_PREFIX=... ...
# A build that keeps any of the development values below is a
# development build: it says so in a Warn record at every start, and a
# release for a deployment refuses to build.
#
# Key-derivation pass phrase of the certificate container (49 characters,
# 55 bytes in UTF-8, three of them outside ASCII).
set(KELVORA_DEV_PASS_PHRASE "DEV-ONLY:not-a-real-passphrase/kelvora#2026!dv開発用")
# First part of the default PKCS#12 password (four ASCII letters).
set(KELVORA_DEV_DEFAULT_PASSWORD_PREFIX "Devp")
# Base address of the update site; file names are appended directly.
set(KELVORA_DEV_DOWNLOAD_URL "https://downloads.kelvora.invalid/kelvora-tools/")
# Subject (RFC 2253) of the publisher whose code signature the updater trusts.
set(KELVORA_DEV_UPDATE_PUBLISHER "CN=Kelvora Development Publisher (not for release)")
# SHA-256 (lower-case hex) of the public key (SubjectPublicKeyInfo, DER) of
# the CA that issues the publisher's certificate, so that a second trusted
# root with that CA's name is not taken for it:
#   openssl x509 -in ca.pem -noout -pubkey | openssl pkey -pubin -outform DER | sha256sum
# Used where a program carries no signature of its own to compare with (the
# Windows build compares with its own signer's issuer). Empty, the
# development value, compares the publisher's name alone.
set(KELVORA_DEV_UPDATE_PUBLISHER_CA_KEY "")

set(KELVORA_PASS_PHRASE "${KELVORA_DEV_PASS_PHRASE}" CACHE STRING "certificate container pass phrase")
set(KELVORA_DEFAULT_PASSWORD_PREFIX "${KELVORA_DEV_DEFAULT_PASSWORD_PREFIX}"
    CACHE STRING "default certificate password prefix")
set(KELVORA_DOWNLOAD_URL "${KELVORA_DEV_DOWNLOAD_URL}" CACHE STRING "default download_url")
set(KELVORA_UPDATE_PUBLISHER "${KELVORA_DEV_UPDATE_PUBLISHER}" CACHE STRING "trusted update publisher")
set(KELVORA_UPDATE_PUBLISHER_CA_KEY "${KELVORA_DEV_UPDATE_PUBLISHER_CA_KEY}"
    CACHE STRING "SHA-256 of the update publisher's CA key (builds other than Windows)")
# Largest service answer a worker keeps in memory (bytes); a larger one fails
# that exchange before the memory is spent.
set(KELVORA_MAX_ANSWER_BYTES "268435456" CACHE STRING "largest service answer in bytes")

# Largest installer the self-update takes out of a release archive (bytes);
# checked while it is copied, so an archive that inflates beyond it fails.
set(KELVORA_MAX_INSTALLER_BYTES "268435456" CACHE STRING "largest update installer in bytes")

set(KELVORA_DEVELOPMENT_BUILD OFF)
set(KELVORA_DEVELOPMENT_VALUES "")
set(settings PASS_PHRASE DEFAULT_PASSWORD_PREFIX DOWNLOAD_URL UPDATE_PUBLISHER)
if(NOT WIN32)
  list(APPEND settings UPDATE_PUBLISHER_CA_KEY)
endif()
foreach(setting ${settings})
  if(KELVORA_${setting} STREQUAL KELVORA_DEV_${setting})
    set(KELVORA_DEVELOPMENT_BUILD ON)
    list(APPEND KELVORA_DEVELOPMENT_VALUES KELVORA_${setting})
  endif()
endforeach()
# Set by the release script for a release meant for clinics.
option(KELVORA_DEPLOYMENT_RELEASE "refuse to build with a development deployment setting" OFF)
if(KELVORA_DEPLOYMENT_RELEASE AND KELVORA_DEVELOPMENT_BUILD)
  list(JOIN KELVORA_DEVELOPMENT_VALUES ", " names)
  message(FATAL_ERROR "a release for a deployment cannot keep development values: ${names}")
endif()
