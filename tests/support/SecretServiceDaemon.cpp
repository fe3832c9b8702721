/*
 * Starts gnome-keyring-daemon with only its secrets component, as a child that gets SIGTERM when
 * this program dies. It feeds the daemon a key ring password on standard input, then waits up to
 * ten seconds for it to claim org.freedesktop.secrets on the session bus. started_ is set when the
 * name appears. pid_ becomes -1 if the daemon exits first, so the destructor only stops a daemon
 * that is still running.
 */
#include "SecretServiceDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumacap_test {

SecretServiceDaemon::SecretServiceDaemon()
{
    int input[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon; only the read end, copied onto its
    // standard input by dup2, survives exec.
    if (pipe2(input, O_CLOEXEC) != 0)
        return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        return;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        dup2(input[0], STDIN_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDOUT_FILENO);
        execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    // The password of the login key ring it makes; end of input ends it.
    const char password[] = "lumacap-test";
    (void)!write(input[1], password, sizeof password - 1);
    close(input[1]);

    QElapsedTimer clock;
    clock.start();
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    while (bus && clock.elapsed() < 10000) {
        if (bus->isServiceRegistered("org.freedesktop.secrets")) {
            started_ = true;
            break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        QThread::msleep(20);
    }
}

SecretServiceDaemon::~SecretServiceDaemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace lumacap_test
