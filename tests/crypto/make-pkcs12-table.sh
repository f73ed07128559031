#!/usr/bin/env bash
# The PKCS#12 files of the decoding table (tests/crypto/pkcs12_test.cc), made
# by the openssl command from a PKI of tools/make-certs.sh:
#   make-pkcs12-table.sh PKI_DIR OUT_DIR
# Each file is under the password "pw" unless its row says otherwise.
set -euo pipefail
pki=$1 out=$2
mkdir -p "$out"
cd "$out"
openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null
openssl req -new -key ec.key -subj /CN=ec-clinic -out ec.csr 2>/dev/null
openssl x509 -req -in ec.csr -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -CAserial ec.srl \
  -out ec.pem -days 2 2>/dev/null
in=(-in "$pki/client.pem" -inkey "$pki/client.key")
des3=(-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES)
export_p12() {  # name password options...
  local name=$1 pass=$2
  shift 2
  openssl pkcs12 -export "$@" -passout "pass:$pass" -out "$name.p12" 2>/dev/null
}
export_p12 des3 pw "${in[@]}" "${des3[@]}" -macalg sha1
export_p12 rc2 pw "${in[@]}" -legacy
export_p12 aes pw "${in[@]}"
export_p12 ec pw -in ec.pem -inkey ec.key "${des3[@]}"
export_p12 chain pw "${in[@]}" -certfile "$pki/ca.pem" -legacy
export_p12 nonascii 'パスワード' "${in[@]}" -legacy
export_p12 nokey pw -nokeys -in "$pki/client.pem" -legacy
# Key derivations past the bound of iterations (the MAC's; the safes' alone).
export_p12 maciter pw "${in[@]}" -iter 1000001
export_p12 safeiter pw "${in[@]}" -iter 1000001 -nomaciter
rm -f ec.csr ec.srl
