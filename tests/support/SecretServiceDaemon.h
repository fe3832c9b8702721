// A real Secret Service for a test: gnome-keyring's daemon on the test program's private session
// bus, its login key ring made and unlocked at start (in the private XDG data folder).
#pragma once

#include <sys/types.h>

namespace lumacap_test {

class SecretServiceDaemon {
public:
    // Starts the daemon and waits until it owns org.freedesktop.secrets; started() says whether
    // it did.
    SecretServiceDaemon();
    ~SecretServiceDaemon();
    SecretServiceDaemon(const SecretServiceDaemon&) = delete;
    SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

    [[nodiscard]] bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace lumacap_test
