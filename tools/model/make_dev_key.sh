#!/bin/sh
# Makes a development Ed25519 key pair for signing model archives. Never commit the output.
#   make_dev_key.sh OUTDIR
# OUTDIR/model-signing.pem      private key (0600), for package_models.py --key
# OUTDIR/model-signing.pub.pem  public key, PEM
# OUTDIR/model-signing.pub.b64  public key as Base64 of its raw 32 bytes (the agent's verification key)
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
private="$out/model-signing.pem"
if [ -e "$private" ]; then
  echo "make_dev_key: $private exists; not overwriting it" >&2
  exit 1
fi
(umask 077 && openssl genpkey -algorithm ed25519 -out "$private")
openssl pkey -in "$private" -pubout -out "$out/model-signing.pub.pem"
# The DER form of an Ed25519 public key is a fixed 12-byte header followed by the raw key.
openssl pkey -in "$private" -pubout -outform DER | tail -c 32 | openssl base64 -A > "$out/model-signing.pub.b64"
echo >> "$out/model-signing.pub.b64"
echo "make_dev_key: wrote $private, $out/model-signing.pub.pem and $out/model-signing.pub.b64"
