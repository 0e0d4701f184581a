#!/usr/bin/env bash
# Test certificates for peer calls, made with openssl as host/README.md shows.
#   peer_certs.sh ca DIR NAME                 DIR/NAME.pem, DIR/NAME.key: a CA
#   peer_certs.sh host DIR CA HOST_ID ADDR [FILE]
#                                             DIR/FILE.pem, DIR/FILE.key (FILE
#                                             defaults to HOST_ID): a host
#                                             certificate of CA naming
#                                             URI:standby-host:HOST_ID and IP:ADDR
# Keys are written mode 600.
set -euo pipefail
what=${1:?ca or host}
dir=${2:?directory}
mkdir -p "$dir"
umask 077
case $what in
  ca)
    name=${3:?CA name}
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=$name" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
    ;;
  host)
    ca=${3:?CA name}
    host_id=${4:?host id}
    addr=${5:?address}
    file=${6:-$host_id}
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host_id" \
      -keyout "$dir/$file.key" -out "$dir/$file.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=URI:standby-host:$host_id,IP:$addr" >"$dir/$file.ext"
    openssl x509 -req -in "$dir/$file.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" -CAcreateserial \
      -days 30 -extfile "$dir/$file.ext" -out "$dir/$file.pem" 2>/dev/null
    rm -f "$dir/$file.csr" "$dir/$file.ext"
    ;;
  *)
    echo "peer_certs.sh: ca or host, not $what" >&2
    exit 2
    ;;
esac
