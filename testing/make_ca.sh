#!/usr/bin/env bash
# A throwaway certificate authority and a server certificate it signed, for tests
# and benchmarks over TLS on 127.0.0.1. Nothing of it goes near the system's store.
#
#   testing/make_ca.sh DIR    writes DIR/ca.pem (the CA's certificate, for
#                             DM_CA_FILE or curl --cacert), DIR/server.pem and
#                             DIR/server.key (for 127.0.0.1 and localhost)
set -euo pipefail
dir=${1:?usage: make_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { "$@"; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Duskmere trial CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem
rm -f server.csr server.ext ca.srl
