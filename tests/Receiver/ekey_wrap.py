#!/usr/bin/python3
"""Wraps a session key for a receiver's X25519 public key, independently of the C++ code.

usage: ekey_wrap.py RECEIVER_PUBLIC_HEX SESSION_KEY_HEX EPHEMERAL_PRIVATE_HEX
prints the 72-byte ekey in hex.
"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

receiver_public = bytes.fromhex(sys.argv[1])
session_key = bytes.fromhex(sys.argv[2])
ephemeral = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[3]))

shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(receiver_public))
okm = HKDF(algorithm=hashes.SHA512(), length=28, salt=receiver_public, info=b"Lumacap-Ekey").derive(shared)
header = b"LMK1" + bytes(4)
sealed = AESGCM(okm[:16]).encrypt(okm[16:], session_key, header)  # ciphertext followed by the tag
ephemeral_public = ephemeral.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print((header + ephemeral_public + sealed).hex())
