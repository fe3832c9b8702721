/*
 * Keeps named secrets in an in-memory hash and mirrors them to the desktop Secret Service through
 * QtKeychain jobs. load and loadAsync fill the hash once, blocking in a nested event loop or
 * running queued callbacks when the last read job ends. setValue and remove change the hash at
 * once and queue a Change. startNextChange runs these one job at a time, and flush waits for the
 * idle signal. Any failure clears persistent_, after which the store works from memory only and
 * drops queued changes.
 */
#include "Platform/Desktop/SecretStore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QTimer>
#include <utility>
#include <qt6keychain/keychain.h>

#include "Platform/Desktop/PlatformLog.h"

namespace platform {

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// The Secret Service may ask the user to unlock the key ring: give that time.
constexpr int kLoadTimeoutMs = 120000;

}  // namespace

// Gives pending changes up to 5000 ms at quit.
SecretStore::SecretStore(QString service, QObject* parent) : QObject(parent), service_(std::move(service))
{
    // A sign-out just before quitting still removes the secrets from the Secret Service.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { flush(5000); });
}

SecretStore::~SecretStore() = default;

// A Secret Service counts as available when it is already registered or when D-Bus can start it on
// demand.
bool SecretStore::secretServiceAvailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kSecretServiceName))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kSecretServiceName);
}

void SecretStore::fallBackToMemory(const QString& why)
{
    persistent_ = false;
    qCWarning(lcPlatform).noquote() << "secret store:" << why
                                    << "- the sign-in is kept for this session only and asked again next start";
}

void SecretStore::load(const QStringList& names)
{
    if (!loaded_)
        loadAsync(names, {});
    if (!isLoading())
        return;
    QEventLoop loop;
    connect(this, &SecretStore::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kLoadTimeoutMs, &loop, &QEventLoop::quit);
    // The loop ends on loadFinished or after two minutes, whichever comes first.
    loop.exec();
    if (isLoading()) {
        // Answers that come after the wait has given up are dropped.
        reading_ = 0;
        readFailure_.clear();
        fallBackToMemory("the Secret Service did not answer");
        for (auto& done : std::exchange(whenLoaded_, {}))
            if (done)
                done();
    }
}

void SecretStore::loadAsync(const QStringList& names, std::function<void()> done)
{
    if (loaded_ && !isLoading()) {
        if (done)
            done();
        return;
    }
    whenLoaded_.push_back(std::move(done));
    if (loaded_)
        return;  // a read is under way: `done` waits for it
    // loaded_ is set before any job starts, so a second call during the read only queues its
    // `done`.
    loaded_ = true;
    found_ = secretServiceAvailable();
    if (!found_)
        fallBackToMemory("no Secret Service on the session bus");
    else
        persistent_ = true;
    // With no reads to make, the queued callbacks run at once.
    if (!persistent_ || names.isEmpty()) {
        for (auto& call : std::exchange(whenLoaded_, {}))
            if (call)
                call();
        return;
    }
    reading_ = static_cast<int>(names.size());
    for (const QString& name : names) {
        auto* job = new QKeychain::ReadPasswordJob(service_, this);
        job->setAutoDelete(true);
        job->setKey(name);
        connect(job, &QKeychain::Job::finished, this, [this, job, name] {
            if (reading_ == 0)
                return;  // the wait gave up on it
            // A missing entry is not a failure; the name simply stays absent. Only the first error
            // text is kept.
            if (job->error() == QKeychain::NoError)
                secrets_.insert(name, job->textData());
            else if (job->error() != QKeychain::EntryNotFound && readFailure_.isEmpty())
                readFailure_ = job->errorString();
            if (--reading_ == 0)
                finishRead();
        });
        job->start();
    }
}

void SecretStore::finishRead()
{
    // Secrets that were read before the failure stay in the hash for this run.
    if (!readFailure_.isEmpty()) {
        const QString why = "the Secret Service failed (" + std::exchange(readFailure_, {}) + ")";
        fallBackToMemory(why);
        emit fellBackToMemory(why);
    }
    emit loadFinished();
    for (auto& done : std::exchange(whenLoaded_, {}))
        if (done)
            done();
}

std::optional<QString> SecretStore::value(const QString& name) const
{
    const auto it = secrets_.find(name);
    if (it == secrets_.end())
        return std::nullopt;
    return *it;
}

void SecretStore::setValue(const QString& name, const QString& secret)
{
    // The same secret again asks nothing of the Secret Service (nor of the user, when its key
    // ring is locked).
    const bool same = secrets_.value(name) == secret && secrets_.contains(name) && changes_.empty() && !running_;
    secrets_.insert(name, secret);
    if (!persistent_ || same)
        return;
    changes_.push_back({name, secret});
    startNextChange();
}

void SecretStore::remove(const QString& name)
{
    secrets_.remove(name);
    if (!persistent_)
        return;
    changes_.push_back({name, std::nullopt});
    startNextChange();
}

void SecretStore::startNextChange()
{
    // Only one job runs at a time, which keeps changes in call order.
    if (running_)
        return;
    if (changes_.empty() || !persistent_) {
        changes_.clear();
        emit idle();
        return;
    }
    Change change = std::move(changes_.front());
    changes_.pop_front();
    running_ = true;
    QKeychain::Job* job = nullptr;
    if (change.secret) {
        auto* write = new QKeychain::WritePasswordJob(service_, this);
        write->setTextData(*change.secret);
        job = write;
    } else {
        job = new QKeychain::DeletePasswordJob(service_, this);
    }
    job->setAutoDelete(true);
    job->setKey(change.name);
    connect(job, &QKeychain::Job::finished, this, [this, job, deleting = !change.secret] {
        running_ = false;
        // Deleting an entry that is already gone counts as success.
        const bool ok = job->error() == QKeychain::NoError || (deleting && job->error() == QKeychain::EntryNotFound);
        if (!ok) {
            failed_ = true;
            // A refusal (a cancelled key-ring prompt, say) is not asked again in this run.
            const QString why = "the Secret Service refused a change (" + job->errorString() + ")";
            fallBackToMemory(why);
            emit fellBackToMemory(why);
        }
        startNextChange();
    });
    job->start();
}

bool SecretStore::flush(int timeoutMs)
{
    if (running_ || !changes_.empty()) {
        QEventLoop loop;
        connect(this, &SecretStore::idle, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // failed_ is reset after being read, so each failure is reported by one flush only.
    const bool ok = !running_ && changes_.empty() && !failed_;
    failed_ = false;
    return ok;
}

}  // namespace platform
