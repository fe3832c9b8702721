// The session-key exchange of SETUP: the sender wraps a random AES-128 session key for the
// receiver's X25519 public key ("pk" of GET /info) and sends the result as the 72-byte "ekey":
//
//   "LMK1" | 4 zero bytes | sender's ephemeral X25519 public key (32) | AES-128-GCM ciphertext (16) | tag (16)
//
// shared = X25519(receiver private, ephemeral public); HKDF-SHA512(ikm = shared, salt = receiver
// public key, info = "Lumacap-Ekey") gives the AES key (16) and the GCM nonce (12); the first 8
// bytes are the additional data. No secret is built in: the receiver's private key belongs to
// the owner of the handle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

using AirPrivateKey = std::array<uint8_t, 32>;
using AirPublicKey = std::array<uint8_t, 32>;
using AirSessionKey = std::array<uint8_t, 16>;

inline constexpr size_t kEkeySize = 72;

// An owned OpenSSL cipher context (EVP_CIPHER_CTX), for every cipher of the receiver and its peer.
struct evp_cipher_ctx_st;
struct AirCipherContextFree {
    void operator()(evp_cipher_ctx_st* context) const;
};
using AirCipherContext = std::unique_ptr<evp_cipher_ctx_st, AirCipherContextFree>;

// The public key of an X25519 private key; nullopt when OpenSSL refuses it.
[[nodiscard]] std::optional<AirPublicKey> air_public_key(const AirPrivateKey& privateKey);

// A fresh random private key.
[[nodiscard]] std::optional<AirPrivateKey> air_generate_private_key();

// Reads the 32-byte private key kept in `path`, or creates the file (mode 0600) with a new key
// when it does not exist. False, with nothing changed, when the file cannot be read or written,
// holds anything but 32 bytes or is no regular file (a folder, pipe, device or symbolic link is
// refused at once, its mode untouched).
[[nodiscard]] bool air_load_or_create_private_key(const std::string& path, AirPrivateKey& key);

// The session key carried by `ekey`; nullopt for any other length or header, or a failed tag.
[[nodiscard]] std::optional<AirSessionKey> ekey_unwrap(const AirPrivateKey& receiverPrivateKey,
                                                       std::span<const uint8_t> ekey);

// The sender's side: wraps `sessionKey` for `receiverPublicKey` with the given ephemeral private
// key (random in use; fixed in tests that compare with an independent wrap).
[[nodiscard]] std::optional<std::array<uint8_t, kEkeySize>> ekey_wrap(const AirPublicKey& receiverPublicKey,
                                                                      const AirSessionKey& sessionKey,
                                                                      const AirPrivateKey& ephemeralPrivateKey);
