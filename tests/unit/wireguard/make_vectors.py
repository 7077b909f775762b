#!/usr/bin/env python3
"""Known-answer values for the handshake tests, computed independently of the C++ code with
Python's hashlib/hmac and python3-cryptography from the protocol's description.
Run: python3 make_vectors.py  (prints the hex strings used in tunnel_test.cpp)."""
import hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

def H(*parts):
    h = hashlib.blake2s()
    for p in parts: h.update(p)
    return h.digest()
def MAC(key, data): return hashlib.blake2s(data, key=key, digest_size=16).digest()
def HMAC(key, data): return hmac.new(key, data, hashlib.blake2s).digest()
def KDF(n, key, inp):
    t0 = HMAC(key, inp); out = []; prev = b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i])); out.append(prev)
    return out
def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def DH(priv, p): return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(p))
def AEAD(k, ctr, pt, ad): return ChaCha20Poly1305(k).encrypt(b"\0" * 4 + struct.pack("<Q", ctr), pt, ad)

si, sr = bytes(range(1, 33)), bytes(range(33, 65))
ei, er = bytes(range(65, 97)), bytes(range(97, 129))
psk = bytes([0xee] * 32)
idx_i, idx_r = 0x11223344, 0x55667788
secs, nanos = 1_700_000_000, 123_456_789
Si, Sr = pub(si), pub(sr)

C = H(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
Hh = H(C, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
print("construction_ck", C.hex())
h = H(Hh, Sr); ck = C
Ei = pub(ei)
(ck,) = KDF(1, ck, Ei); h = H(h, Ei)
ck, k = KDF(2, ck, DH(ei, Sr)); enc_static = AEAD(k, 0, Si, h); h = H(h, enc_static)
ck, k = KDF(2, ck, DH(si, Sr))
ts = struct.pack(">QI", 0x400000000000000a + secs, nanos)
enc_ts = AEAD(k, 0, ts, h); h = H(h, enc_ts)
msg = struct.pack("<I", 1) + struct.pack("<I", idx_i) + Ei + enc_static + enc_ts
msg += MAC(H(b"mac1----", Sr), msg) + b"\0" * 16
print("initiation", msg.hex())

Er = pub(er)
(ck,) = KDF(1, ck, Er); h = H(h, Er)
(ck,) = KDF(1, ck, DH(er, Ei))
(ck,) = KDF(1, ck, DH(er, Si))
ck, tau, k = KDF(3, ck, psk); h = H(h, tau)
empty = AEAD(k, 0, b"", h); h = H(h, empty)
resp = struct.pack("<III", 2, idx_r, idx_i) + Er + empty
resp += MAC(H(b"mac1----", Si), resp) + b"\0" * 16
print("response", resp.hex())
t_send_i, t_recv_i = KDF(2, ck, b"")
keepalive = struct.pack("<IIQ", 4, idx_r, 0) + AEAD(t_send_i, 0, b"", b"")
print("keepalive", keepalive.hex())
