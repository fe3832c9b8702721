// A private world for a Qt test program: HOME and the XDG folders in a temporary folder, and
// a session message bus of its own (a dbus-daemon that dies with the program).
#pragma once

#include <string>
#include <sys/types.h>

namespace lumacap_test {

class QtTestEnvironment {
public:
    QtTestEnvironment();
    ~QtTestEnvironment();
    QtTestEnvironment(const QtTestEnvironment&) = delete;
    QtTestEnvironment& operator=(const QtTestEnvironment&) = delete;

    const std::string& root() const { return root_; }
    const std::string& busAddress() const { return busAddress_; }
    // Where the bus looks for D-Bus service files (starts empty).
    const std::string& serviceFolder() const { return serviceFolder_; }

private:
    std::string root_;
    std::string busAddress_;
    std::string serviceFolder_;
    pid_t busPid_ = -1;
};

// Makes a folder and its parents; aborts the test program when it cannot.
void makeFolders(const std::string& path);

}  // namespace lumacap_test
