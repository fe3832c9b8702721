// A certificate authority for tests, made with OpenSSL at run time: its certificate and the
// server certificates it signs (and self-signed ones, for the refusals) are written as PEM files
// to a temporary folder that goes away with the object.
#pragma once

#include "TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct TlsIdentity {
    std::string certificateFile;  // PEM
    std::string keyFile;          // PEM
};

class TestCertificateAuthority {
public:
    enum class Signer { Authority, Itself };

    // Throws std::runtime_error when a key, a certificate or a file cannot be made.
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    [[nodiscard]] std::string folder() const { return folder_.path().string(); }
    // The authority's certificate, for a client's trust.
    [[nodiscard]] const std::string& caFile() const { return caFile_; }

    // A server certificate with a fresh key for `commonName`, valid for `altNames` (as in
    // "DNS:localhost,IP:127.0.0.1"), written as `stem`.pem and `stem`.key.
    TlsIdentity issue(const std::string& stem, const std::string& commonName, const std::string& altNames,
                      Signer signer = Signer::Authority);

private:
    struct Keys;
    lumacap_test::TempDir folder_;
    std::unique_ptr<Keys> keys_;
    std::string caFile_;
    long nextSerial_ = 1;
};

// A test CA and a server certificate for 127.0.0.1 (and the host names given) that it signed.
class TestCertificates {
public:
    explicit TestCertificates(const std::vector<std::string>& hostNames = {});

    [[nodiscard]] bool ok() const { return authority_ != nullptr; }
    [[nodiscard]] const std::string& caFile() const;
    [[nodiscard]] TlsIdentity serverIdentity() const { return server_; }

private:
    std::unique_ptr<TestCertificateAuthority> authority_;
    TlsIdentity server_;
};

}  // namespace testing_support
