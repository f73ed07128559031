# Deployment settings. These are fixed per deployment and never read from the
# configuration file or the environment. The defaults below are development
# values that only fit development containers and test certificates; a real
# deployment passes its own at configure time, for example
#   cmake -DKELVORA_PASS_PHRASE=... -DKELVORA_DEFAULT_PASSWORD_PREFIX=... ...
#
# Key-derivation pass phrase of the certificate container (49 characters,
# 55 bytes in UTF-8, three of them outside ASCII).
set(KELVORA_PASS_PHRASE "DEV-ONLY:not-a-real-passphrase/kelvora#2026!dv開発用"
    CACHE STRING "certificate container pass phrase")
# First part of the default PKCS#12 password (four ASCII letters).
set(KELVORA_DEFAULT_PASSWORD_PREFIX "Devp"
    CACHE STRING "default certificate password prefix")
# Base address of the update site; file names are appended directly.
set(KELVORA_DOWNLOAD_URL "https://downloads.kelvora.invalid/kelvora-tools/"
    CACHE STRING "default download_url")
# Subject of the publisher whose code signature the updater trusts.
set(KELVORA_UPDATE_PUBLISHER "CN=Kelvora Development Publisher (not for release)"
    CACHE STRING "trusted update publisher")
# Largest service answer a worker keeps in memory (bytes); a larger one fails
# that exchange before the memory is spent.
set(KELVORA_MAX_ANSWER_BYTES "268435456" CACHE STRING "largest service answer in bytes")
