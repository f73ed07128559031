#!/usr/bin/env bash
# Makes a throw-away PKI for tests and the demo with the openssl command:
#   ca.pem/ca.key          a test CA
#   server.pem/server.key  localhost and 127.0.0.1, signed by the CA
#   client.pem/client.key  a clinic's client certificate, signed by the CA
#   client.p12             the client certificate and key as PKCS#12
# Usage: make-certs.sh DIR CLINIC_ID P12_PASSWORD
# Nothing made here is meant to leave the machine; nothing is committed.
set -euo pipefail
dir=$1 clinic=$2 pass=$3
mkdir -p "$dir"
cd "$dir"
days=400
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Kelvora Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days $days \
  -extfile server.ext 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=clinic-$clinic" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days $days \
  -extfile client.ext 2>/dev/null
openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout "pass:$pass" \
  -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 2>/dev/null
rm -f server.csr client.csr server.ext client.ext ca.srl
