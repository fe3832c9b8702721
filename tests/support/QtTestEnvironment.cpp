/*
 * Builds a private world for a Qt test program: a temporary root under /tmp, with HOME and the XDG
 * folders inside it set in the environment. It also starts a dbus-daemon child that serves a
 * session bus at a socket in that root; its address goes into DBUS_SESSION_BUS_ADDRESS once the
 * socket appears. Any failure prints a message and ends the program with status 2. The destructor
 * stops the daemon and removes the whole root.
 */
#include "QtTestEnvironment.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumacap_test {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "test environment: %s\n", what.c_str());
    std::exit(2);
}

}  // namespace

void makeFolders(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        fail("cannot make " + path + ": " + ec.message());
}

QtTestEnvironment::QtTestEnvironment()
{
    // mkdtemp replaces the six X's in place, so pattern then holds the name of the folder it made.
    char pattern[] = "/tmp/lumacap-test-XXXXXX";
    if (!mkdtemp(pattern))
        fail("cannot make a temporary folder");
    root_ = pattern;
    const struct {
        const char* name;
        const char* sub;
    } folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& f : folders) {
        const std::string path = root_ + "/" + f.sub;
        makeFolders(path);
        // The last argument 1 overwrites any value already set, so nothing in the program reaches
        // the real home or XDG folders.
        setenv(f.name, path.c_str(), 1);
    }
    // The runtime folder is kept to its owner alone, the mode XDG_RUNTIME_DIR is expected to have.
    chmod((root_ + "/runtime").c_str(), 0700);

    // The bus daemon gets SIGTERM when this program ends, however it ends. It starts no service
    // installed on the machine (a notification daemon would pop up on the real display): only
    // those a test puts into serviceFolder().
    const std::string socket = root_ + "/runtime/bus";
    busAddress_ = "unix:path=" + socket;
    serviceFolder_ = root_ + "/dbus-services";
    makeFolders(serviceFolder_);
    const std::string config = root_ + "/bus.conf";
    // The policy lets any client own any name and send to any destination, so tests can register
    // whatever services they need.
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fprintf(f,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <keep_umask/>\n"
                     "  <listen>%s</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <servicedir>%s</servicedir>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n",
                     busAddress_.c_str(), serviceFolder_.c_str());
        std::fclose(f);
    } else {
        fail("cannot write " + config);
    }
    // The pid is read before fork so the child can compare it with getppid() and tell whether the
    // parent died before PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    busPid_ = fork();
    if (busPid_ < 0)
        fail("cannot fork the bus daemon");
    if (busPid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, the death signal would never arrive, so the
        // child leaves at once.
        if (getppid() != parent)
            _exit(1);
        const std::string configArg = "--config-file=" + config;
        execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
        // This is reached only when exec fails; _exit skips the atexit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    // Waits up to 500 × 10 ms = 5 s for the daemon to create its socket.
    for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (access(socket.c_str(), F_OK) != 0)
        fail("the session bus did not start (is dbus-daemon installed?)");
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
}

QtTestEnvironment::~QtTestEnvironment()
{
    if (busPid_ > 0) {
        kill(busPid_, SIGTERM);
        // Reaps the daemon, so no zombie is left and it has stopped before its socket's folder is
        // removed.
        waitpid(busPid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace lumacap_test
