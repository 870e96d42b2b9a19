#!/usr/bin/env bash
# Makes throwaway TLS material for the tests (nothing of it is committed):
#   ca.pem / ca-key.pem            the test CA the tests trust
#   server.pem / server-key.pem    signed by it, for localhost and 127.0.0.1
#   wronghost.pem / wronghost-key.pem   signed by it, for wrong.invalid only
#   rogue-ca.pem, rogue.pem / rogue-key.pem   a CA nobody trusts and a localhost cert from it
# Usage: gen-certs.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -s server.pem ] && [ -s rogue.pem ] && [ -s wronghost.pem ] && exit 0

ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$2" -keyout "$1-key.pem" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # name ca san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1-key.pem" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Korvane Test CA"
ca rogue-ca "Rogue CA"
leaf server ca "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wronghost ca "DNS:wrong.invalid"
leaf rogue rogue-ca "DNS:localhost,IP:127.0.0.1"
