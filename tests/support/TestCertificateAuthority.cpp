/*
 * Builds a test certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate and writes it to ca.pem in the object's temporary folder. issue()
 * then makes a fresh key and a server certificate, signed by that CA or by its own key, and writes
 * both as PEM files. Every certificate takes the next serial from the authority's counter, so no
 * two from one authority share a serial. TestCertificates wraps one authority and one server
 * certificate, and it turns any failure into ok() being false.
 */
#include "TestCertificateAuthority.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testing_support {
namespace {

// These deleters free OpenSSL keys and certificates on every path, including when check() throws
// partway through.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every OpenSSL failure becomes a runtime_error; the constructor and issue() pass it on, and
// TestCertificates catches it.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

PkeyPtr newKey()
{
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX v3;
    // The signer is set as issuer in the context so that the "hash" and "keyid:always" values can
    // be worked out from its key. X509_add_ext stores a copy, so the local extension is freed
    // afterwards.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `commonName`; signed by `issuer` when given, else by itself.
X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName, const std::string& altNames, bool ca,
                        X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The certificate is valid from an hour before now to two days after, so small clock
    // differences between test processes don't make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // A null issuer means the certificate is self-signed: it names itself as issuer and is signed
    // with its own key.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only a CA-signed certificate gets an authority key identifier. It comes from the CA
    // certificate's subject key identifier, which every certificate made here carries.
    if (issuer)
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Only server certificates get serverAuth and the alt names; for the CA, altNames is empty and
    // unused.
    if (!ca) {
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open file");
    // Passing a certificate selects certificate output. Otherwise the key is written without a
    // cipher, so it needs no passphrase.
    const bool ok = cert ? PEM_write_X509(file, cert) == 1
                         : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The close is checked as well, since buffered write failures may only show up at fclose.
    const bool closed = std::fclose(file) == 0;
    check(ok && closed, "write PEM");
}

}  // namespace

struct TestCertificateAuthority::Keys {
    PkeyPtr key;
    X509Ptr cert;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>())
{
    keys_->key = newKey();
    // folder_ is declared before keys_ and caFile_, so the temporary folder exists here. The CA
    // takes serial 1.
    keys_->cert = makeCertificate(keys_->key.get(), "Lumacap Test CA", {}, true, nullptr, nullptr, nextSerial_++);
    caFile_ = folder() + "/ca.pem";
    writePem(caFile_, keys_->cert.get(), nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TlsIdentity TestCertificateAuthority::issue(const std::string& stem, const std::string& commonName,
                                            const std::string& altNames, Signer signer)
{
    const PkeyPtr key = newKey();
    const bool byAuthority = signer == Signer::Authority;
    const X509Ptr cert =
        makeCertificate(key.get(), commonName, altNames, false, byAuthority ? keys_->cert.get() : nullptr,
                        byAuthority ? keys_->key.get() : nullptr, nextSerial_++);
    // A stem of "server" gives server.pem and server.key. Reusing a stem truncates and rewrites
    // the earlier files.
    TlsIdentity identity{folder() + "/" + stem + ".pem", folder() + "/" + stem + ".key"};
    writePem(identity.certificateFile, cert.get(), nullptr);
    writePem(identity.keyFile, nullptr, key.get());
    return identity;
}

TestCertificates::TestCertificates(const std::vector<std::string>& hostNames)
{
    std::string altNames = "IP:127.0.0.1";
    for (const auto& name : hostNames)
        altNames += ",DNS:" + name;
    try {
        auto authority = std::make_unique<TestCertificateAuthority>();
        server_ = authority->issue("server", "127.0.0.1", altNames);
        // authority_ is set only after issue() succeeds, so ok() means both the CA file and the
        // server files were written.
        authority_ = std::move(authority);
    } catch (const std::exception&) {
        // ok() says so.
    }
}

const std::string& TestCertificates::caFile() const
{
    // Without an authority, an empty static string is returned, so the reference stays valid.
    static const std::string none;
    return authority_ ? authority_->caFile() : none;
}

}  // namespace testing_support
