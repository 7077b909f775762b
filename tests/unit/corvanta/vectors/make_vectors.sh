#!/usr/bin/env bash
# Computes the Corvanta known-answer vectors with tools that share no code with ours:
# b3sum (BLAKE3 derive-key), openssl (Ed25519 from a raw seed, HKDF-SHA256) and
# python3-cryptography (X25519, ChaCha20-Poly1305). Prints NAME=hex lines; the unit tests carry
# the output as constants.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

uuid_text=5f0c3a1e-7b2d-4c8e-9a61-3d4e5f607182
password='correct horse battery'
client_eph=$(printf '%02x' $(seq 1 32) | tr -d '\n')          # 01 02 .. 20
server_eph=$(printf '%02x' $(seq 64 95) | tr -d '\n')         # 40 41 .. 5f
timestamp=65a1b2c3
nonce=a0a1a2a3a4a5a6a7a8a9aaab
host=example.com
port=01bb                                                    # 443

hex() { xxd -p -c 1000 "$1" | tr -d '\n'; }
unhex() { echo -n "$1" | xxd -r -p; }

uuid_hex=${uuid_text//-/}
{ unhex "$uuid_hex"; printf '%s' "$password"; } > "$tmp/psk_in"
psk=$(b3sum --derive-key "qzxzeeng-y6-ebh" --no-names "$tmp/psk_in")
{ printf '%s' "$uuid_text"; printf '%s' "$password"; } > "$tmp/seed_in1"
first=$(b3sum --derive-key "qzxzeeng-y6-ebh" --no-names "$tmp/seed_in1")
unhex "$first" > "$tmp/seed_in2"
seed=$(b3sum --derive-key "hxvkedij-d7.2-kgmfqcy-nlm" --no-names "$tmp/seed_in2")

# Ed25519 key from the raw seed: a PKCS#8 wrapper around it.
unhex "302e020100300506032b657004220420$seed" > "$tmp/ed.der"
openssl pkey -inform DER -in "$tmp/ed.der" -out "$tmp/ed.pem"
ed_pub=$(openssl pkey -in "$tmp/ed.pem" -pubout -outform DER | tail -c 32 | xxd -p -c 100)

read -r client_pub server_pub shared < <(python3 - "$client_eph" "$server_eph" <<'PY'
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
c = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
s = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
raw = lambda k: k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
print(raw(c), raw(s), c.exchange(s.public_key()).hex())
PY
)

# Request: signed message = version, uuid, timestamp, nonce, ephemeral public key.
unhex "21${uuid_hex}${timestamp}${nonce}${client_pub}" > "$tmp/req_msg"
req_sig=$(openssl pkeyutl -sign -rawin -inkey "$tmp/ed.pem" -in "$tmp/req_msg" | xxd -p -c 100)
host_hex=$(printf '%s' "$host" | xxd -p)
host_len=$(printf '%02x' ${#host})
request="21${uuid_hex}${timestamp}${nonce}01""03${host_len}${host_hex}${port}${client_pub}${req_sig}"

# Response: version 0x21, status 0, server key, signature over those 34 bytes.
unhex "2100${server_pub}" > "$tmp/resp_msg"
resp_sig=$(openssl pkeyutl -sign -rawin -inkey "$tmp/ed.pem" -in "$tmp/resp_msg" | xxd -p -c 100)
response="2100${server_pub}${resp_sig}"
unhex "2200${server_pub}" > "$tmp/resp_msg22"
resp22_sig=$(openssl pkeyutl -sign -rawin -inkey "$tmp/ed.pem" -in "$tmp/resp_msg22" | xxd -p -c 100)
response22="2200${server_pub}${resp22_sig}"

session=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt "hexkey:${shared}${psk}" \
  -kdfopt "hexsalt:${timestamp}${nonce}" -kdfopt "info:kuijcggt-o3.4-gandacy-gkn" HKDF | tr -d ':' | tr 'A-F' 'a-f')

read -r frame_c0 frame_c1 frame_s0 frame_empty < <(python3 - "$session" <<'PY'
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
aead = ChaCha20Poly1305(bytes.fromhex(sys.argv[1]))
def frame(counter, pt):
    ct = aead.encrypt(counter.to_bytes(8, "little") + b"\0" * 4, pt, None)
    return (len(ct).to_bytes(2, "big") + ct).hex()
print(frame(0, b"GET / HTTP/1.1\r\n"), frame(1, b"second frame"), frame(0, b"hello from the gateway"), frame(2, b""))
PY
)

cat <<OUT
UUID_TEXT=$uuid_text
PASSWORD=$password
PSK=$psk
SIGNING_SEED=$seed
ED25519_PUBLIC=$ed_pub
CLIENT_EPHEMERAL_SECRET=$client_eph
CLIENT_EPHEMERAL_PUBLIC=$client_pub
SERVER_EPHEMERAL_SECRET=$server_eph
SERVER_EPHEMERAL_PUBLIC=$server_pub
SHARED_SECRET=$shared
TIMESTAMP=$timestamp
NONCE=$nonce
REQUEST=$request
RESPONSE=$response
RESPONSE_V22=$response22
SESSION_KEY=$session
FRAME_CLIENT_0=$frame_c0
FRAME_CLIENT_1=$frame_c1
FRAME_SERVER_0=$frame_s0
FRAME_CLIENT_2_EMPTY=$frame_empty
OUT
