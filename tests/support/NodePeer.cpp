/*
 * Starts a Node.js peer as a child process. The constructor first runs the install script, then
 * starts node with NODE_PATH pointing into that peer's folder in the npm cache, and reads standard
 * output until a "PORT <n>" line gives the port. error_ holds the reason when that fails, and
 * output() returns it when no process was made. The destructor closes the peer's standard input to
 * end it, and kills it after three seconds if it is still running.
 */
#include "NodePeer.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>

namespace lumacap_test {

bool NodePeer::install(const QString& peer, QString* error)
{
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(LUMACAP_SOURCE_DIR "/scripts/npm-peers.sh"),
                  {QStringLiteral(LUMACAP_NPM_CACHE), peer});
    // Allows five minutes because a first install downloads packages; a timeout and a non-zero
    // exit both fail, with the merged output as the error.
    if (!install.waitForFinished(300000) || install.exitCode() != 0) {
        *error = QStringLiteral("scripts/npm-peers.sh failed: ") + QString::fromLocal8Bit(install.readAll());
        return false;
    }
    return true;
}

QProcessEnvironment NodePeer::environment(const QString& peer)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"),
               QStringLiteral(LUMACAP_NPM_CACHE "/") + peer + QStringLiteral("/node_modules"));
    return env;
}

QString NodePeer::scriptPath(const QString& script)
{
    return QStringLiteral(LUMACAP_SOURCE_DIR "/tests/support/realtime/") + script;
}

NodePeer::NodePeer(const QString& peer, const QString& script, const QStringList& arguments,
                   const QStringList& extraEnvironment)
{
    if (!install(peer, &error_))
        return;
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = environment(peer);
    for (const QString& entry : extraEnvironment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process_->setProcessEnvironment(env);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setReadChannel(QProcess::StandardOutput);
    process_->start(QStringLiteral("node"), QStringList{scriptPath(script)} + arguments);
    QElapsedTimer timer;
    timer.start();
    // Reads every 100 ms for up to 20 s, keeping all output in stdout_ for output(); stops early
    // if node exits.
    while (timer.elapsed() < 20000 && process_->state() != QProcess::NotRunning) {
        process_->waitForReadyRead(100);
        stdout_ += process_->readAllStandardOutput();
        const int at = stdout_.indexOf("PORT ");
        const int end = stdout_.indexOf('\n', at);
        if (at >= 0 && end > at) {
            // For "PORT 4321\n", at + 5 is where the digits start and end - at - 5 is their
            // length, which gives 4321.
            port_ = stdout_.mid(at + 5, end - at - 5).trimmed().toInt();
            return;
        }
    }
    error_ = QStringLiteral("the peer did not start: ") + QString::fromLocal8Bit(process_->readAllStandardError());
}

NodePeer::~NodePeer()
{
    if (!process_)
        return;
    process_->closeWriteChannel();
    if (!process_->waitForFinished(3000)) {
        process_->kill();
        process_->waitForFinished(3000);
    }
}

int NodePeer::waitForExit(int timeoutMs)
{
    if (!process_ || !process_->waitForFinished(timeoutMs))
        return -1;
    return process_->exitCode();
}

QString NodePeer::output() const
{
    if (!process_)
        return error_;
    return QString::fromLocal8Bit(stdout_ + process_->readAllStandardOutput() + process_->readAllStandardError());
}

}  // namespace lumacap_test
