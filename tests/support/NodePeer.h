// An outside peer run by Node.js from a package that scripts/npm-peers.sh installs (once) into
// the npm cache outside the clone. Started with a script of tests/support/realtime; it prints
// "PORT <n>" when ready and ends when its standard input closes.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace lumacap_test {

class NodePeer {
public:
    // peer: the npm-peers.sh name ("firebase-server", "firebase-js"); script: a file name in
    // tests/support/realtime. ok() tells whether it runs; error() why not.
    NodePeer(const QString& peer, const QString& script, const QStringList& arguments,
             const QStringList& extraEnvironment = {});
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // Installs a peer's packages when missing (a no-op afterwards); false with `error` set when
    // npm cannot.
    static bool install(const QString& peer, QString* error);
    // The environment and the command line that run `script` with the peer's packages.
    static QProcessEnvironment environment(const QString& peer);
    static QString scriptPath(const QString& script);

    [[nodiscard]] bool ok() const { return port_ > 0; }
    [[nodiscard]] const QString& error() const { return error_; }
    [[nodiscard]] int port() const { return port_; }
    // Waits for the peer to end by itself; its exit code, or -1.
    int waitForExit(int timeoutMs);
    [[nodiscard]] QString output() const;

private:
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
    QString error_;
    QByteArray stdout_;
};

}  // namespace lumacap_test
