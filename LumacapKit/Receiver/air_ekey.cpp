/*
 * Keeps the receiver's X25519 private key in a file and wraps or unwraps the 72-byte session-key
 * blob. Wrap and unwrap take one path: an X25519 agreement between an ephemeral key and the
 * receiver key, then HKDF over that secret, salted with the receiver's public key, to get an AES
 * key and a nonce. AES-128-GCM then runs over the 16-byte session key, with the 8-byte header
 * authenticated as additional data. The secrets made along the way sit in Secret wrappers, so they
 * are wiped on every return path.
 */
#include "LumacapKit/Receiver/air_ekey.h"

#include "LumacapKit/Receiver/air_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The header is both compared by ekey_unwrap and authenticated inside gcm, so any change to it
// changes both checks.
constexpr std::array<uint8_t, 8> kEkeyHeader = {'L', 'M', 'K', '1', 0, 0, 0, 0};
constexpr const char kHkdfInfo[] = "Lumacap-Ekey";
// Blob layout: header at bytes 0–7, ephemeral public key at 8–39, ciphertext at 40–55 and tag at
// 56–71. The assertion ties the end to kEkeySize (56 + 16 = 72).
constexpr size_t kPublicOffset = 8;
constexpr size_t kCipherOffset = kPublicOffset + 32;
constexpr size_t kTagOffset = kCipherOffset + 16;
static_assert(kTagOffset + 16 == kEkeySize);

// These deleters let unique_ptr free each OpenSSL object on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a secret when it goes out of scope.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> bytes{};
    // OPENSSL_cleanse is used so that the wipe of memory about to die cannot be optimised away.
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Null when OpenSSL refuses the bytes; every caller checks the object before use.
PkeyPtr privateKeyObject(std::span<const uint8_t, 32> key)
{
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

PkeyPtr publicKeyObject(std::span<const uint8_t, 32> key)
{
    return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

bool rawPublicKey(EVP_PKEY* key, AirPublicKey& out)
{
    size_t length = out.size();
    // The length is checked too, so a key of another size never counts as filled.
    return EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
}

// X25519; OpenSSL refuses an all-zero result (a low-order peer key).
bool sharedSecret(EVP_PKEY* own, EVP_PKEY* peer, std::array<uint8_t, 32>& out)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
    size_t length = out.size();
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1
           && EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

// HKDF-SHA512 → AES key (16) followed by the GCM nonce (12).
bool deriveKeyAndNonce(std::span<const uint8_t, 32> shared, const AirPublicKey& receiverPublic,
                       std::array<uint8_t, 28>& out)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return false;
    // The digest name sits in a writable array because the parameter constructor takes a non-const
    // char*; a size of 0 lets OpenSSL measure the string.
    char digest[] = "SHA512";
    // The info length leaves out the terminating NUL. The salt is the receiver's public key on
    // both sides: wrap passes the key it was given, and unwrap derives it from the private key.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared.data()), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(receiverPublic.data()),
                                          receiverPublic.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo), sizeof kHkdfInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    // Asks for 28 bytes: gcm takes the first 16 as the AES key and the last 12 as the nonce.
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// AES-128-GCM over 16 bytes with the ekey header as additional data. Decrypting checks `tag`;
// encrypting fills it.
bool gcm(bool encrypt, std::span<const uint8_t, 28> keyAndNonce, std::span<const uint8_t, 16> in,
         std::span<uint8_t, 16> out, std::span<uint8_t, 16> tag)
{
    AirCipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const uint8_t* key = keyAndNonce.data();
    const uint8_t* nonce = keyAndNonce.data() + 16;
    int length = 0;
    // The cipher and direction are set first, without a key or nonce, so that the IV length can be
    // set to 12 before the nonce is loaded. The header then goes in with a null output, which GCM
    // treats as additional data.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt) != 1
        || EVP_CipherUpdate(ctx.get(), nullptr, &length, kEkeyHeader.data(), kEkeyHeader.size()) != 1
        || EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    // On decryption the expected tag must be set before the final step, because that is where
    // OpenSSL compares it; a mismatch makes EVP_CipherFinal_ex fail.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
        return false;
    // GCM yields no bytes at the end; rest only satisfies the call.
    uint8_t rest[16];
    if (EVP_CipherFinal_ex(ctx.get(), rest, &length) != 1)
        return false;
    // On encryption the tag exists only after the final step, so it is read last.
    return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
}

}  // namespace

// Defined here so that the header needs no OpenSSL include.
void AirCipherContextFree::operator()(evp_cipher_ctx_st* context) const
{
    EVP_CIPHER_CTX_free(context);
}

std::optional<AirPublicKey> air_public_key(const AirPrivateKey& privateKey)
{
    PkeyPtr key = privateKeyObject(privateKey);
    AirPublicKey out{};
    if (!key || !rawPublicKey(key.get(), out))
        return std::nullopt;
    return out;
}

std::optional<AirPrivateKey> air_generate_private_key()
{
    AirPrivateKey key{};
    // Any 32 random bytes serve as an X25519 private key, because X25519 clamps the scalar when it
    // is used.
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::nullopt;
    return key;
}

bool air_load_or_create_private_key(const std::string& path, AirPrivateKey& key)
{
    // Without blocking: a pipe in the key's place would hold the open until someone writes to it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        struct stat info {};
        // What was opened is what counts: a folder, pipe or device is no key, and its mode is
        // not ours to change.
        const bool known = fstat(fd, &info) == 0;
        // Nothing is logged when fstat itself fails; errno becomes EINVAL in both cases.
        if (!known || !S_ISREG(info.st_mode)) {
            if (known)
                air_log("receiver key %s is not a regular file: refused", path.c_str());
            close(fd);
            errno = EINVAL;
            return false;
        }
        // A key that others may read is no longer the receiver's alone: made private, or refused.
        if ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
            // Example: mode 0644 gives 0644 & 077 = 044, so fchmod to 0600 is tried, and if that
            // fails the key is not used.
            air_log("receiver key %s can be read by others and cannot be made private (%d): refused", path.c_str(),
                    errno);
            close(fd);
            return false;
        }
        // Logged only once fchmod has succeeded, showing the old permission bits.
        if ((info.st_mode & 077) != 0)
            air_log("receiver key %s could be read by others (mode %03o): made private (0600)", path.c_str(),
                    static_cast<unsigned>(info.st_mode & 0777));
        AirPrivateKey read_key{};
        uint8_t extra = 0;
        ssize_t n = read(fd, read_key.data(), read_key.size());
        // The key counts only when exactly 32 bytes come and a second read hits end of file. A
        // 33-byte file yields an extra byte and is refused; a 31-byte file falls short.
        bool whole = n == static_cast<ssize_t>(read_key.size()) && read(fd, &extra, 1) == 0;
        close(fd);
        if (!whole)
            return false;
        // `key` is written only on success, and the local copy is wiped.
        key = read_key;
        OPENSSL_cleanse(read_key.data(), read_key.size());
        return true;
    }
    // Any error other than a missing file, such as ELOOP from O_NOFOLLOW on a symbolic link,
    // returns false with errno from open. Only ENOENT leads to a new key.
    if (errno != ENOENT)
        return false;
    auto fresh = air_generate_private_key();
    if (!fresh)
        return false;
    // O_EXCL makes the create fail if the file appeared since the first open, instead of
    // overwriting a key written meanwhile.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = write(fd, fresh->data(), fresh->size()) == static_cast<ssize_t>(fresh->size());
    // fsync runs even after a short write, and either failure counts.
    written = (fsync(fd) == 0) && written;
    close(fd);
    if (!written) {
        // The partial file is removed, so the next call creates a fresh key instead of refusing a
        // short file.
        unlink(path.c_str());
        return false;
    }
    key = *fresh;
    OPENSSL_cleanse(fresh->data(), fresh->size());
    return true;
}

std::optional<AirSessionKey> ekey_unwrap(const AirPrivateKey& receiverPrivateKey, std::span<const uint8_t> ekey)
{
    // The size and header are checked before any key work, so a malformed blob costs no X25519
    // operation.
    if (ekey.size() != kEkeySize || !std::equal(kEkeyHeader.begin(), kEkeyHeader.end(), ekey.begin()))
        return std::nullopt;
    PkeyPtr own = privateKeyObject(receiverPrivateKey);
    PkeyPtr ephemeral = publicKeyObject(ekey.subspan<kPublicOffset, 32>());
    // The receiver's public key is recomputed from its private key to serve as the HKDF salt,
    // matching what the sender used.
    AirPublicKey receiverPublic{};
    Secret<32> shared;
    Secret<28> keyAndNonce;
    if (!own || !ephemeral || !rawPublicKey(own.get(), receiverPublic)
        || !sharedSecret(own.get(), ephemeral.get(), shared.bytes)
        || !deriveKeyAndNonce(shared.bytes, receiverPublic, keyAndNonce.bytes))
        return std::nullopt;
    std::array<uint8_t, 16> tag{};
    std::copy_n(ekey.begin() + kTagOffset, tag.size(), tag.begin());
    AirSessionKey sessionKey{};
    if (!gcm(false, keyAndNonce.bytes, ekey.subspan<kCipherOffset, 16>(), sessionKey, tag)) {
        // gcm may already have written the plaintext into sessionKey when the tag check fails, so
        // it is wiped before returning nullopt.
        OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
        return std::nullopt;
    }
    return sessionKey;
}

std::optional<std::array<uint8_t, kEkeySize>> ekey_wrap(const AirPublicKey& receiverPublicKey,
                                                        const AirSessionKey& sessionKey,
                                                        const AirPrivateKey& ephemeralPrivateKey)
{
    PkeyPtr ephemeral = privateKeyObject(ephemeralPrivateKey);
    PkeyPtr receiver = publicKeyObject(receiverPublicKey);
    AirPublicKey ephemeralPublic{};
    Secret<32> shared;
    Secret<28> keyAndNonce;
    if (!ephemeral || !receiver || !rawPublicKey(ephemeral.get(), ephemeralPublic)
        || !sharedSecret(ephemeral.get(), receiver.get(), shared.bytes)
        || !deriveKeyAndNonce(shared.bytes, receiverPublicKey, keyAndNonce.bytes))
        return std::nullopt;
    std::array<uint8_t, kEkeySize> ekey{};
    // The blob is built in place: header, then ephemeral public key, and gcm writes the ciphertext
    // and tag straight into their slices.
    std::copy(kEkeyHeader.begin(), kEkeyHeader.end(), ekey.begin());
    std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), ekey.begin() + kPublicOffset);
    auto out = std::span(ekey).subspan<kCipherOffset, 16>();
    auto tag = std::span(ekey).subspan<kTagOffset, 16>();
    if (!gcm(true, keyAndNonce.bytes, sessionKey, out, tag))
        return std::nullopt;
    return ekey;
}
