/*
 * Builds the app's real session services. KitRecorder drives the media kit's recorder and hands
 * its reports to a Relay. The Relay forwards them to the screen's listener and, only between a
 * run's start and its end, also listens for the kit's two app-wide notifications. SharedAirManager
 * wraps the app-wide AirManager and remembers whether its own start succeeded, so it stops and
 * watches only that receiver. `standard()` fills each callback with a lambda that reads the app's
 * values when called, not when built.
 */
#include "Lumacap/Screens/Session/SessionServices.h"

#include <QCoreApplication>
#include <QSoundEffect>
#include <QUrl>
#include <any>
#include <atomic>
#include <cstdio>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "Lumacap/Foundation/ServiceFailure.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "LumacapKit/RVRecorder.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "RavoAPI/AccountAPI.h"
#include "RavoAPI/ServerAPI.h"

// The start sound lives in this static library's resources, which nothing else references.
static void initSessionResources() { Q_INIT_RESOURCE(session); }

namespace lumacap {

namespace {

// Hands the kit's reports to the screen's listener on the GUI thread. The media kit's two
// notifications name no recorder: they are heard only between this recorder's start and its
// end, when no other recorder of the app is running.
class Relay final : public RVRecorderDelegate, public std::enable_shared_from_this<Relay> {
public:
    explicit Relay(SessionRecorder::Listener listener) : listener_(std::move(listener)) {}
    // Removes any observers still registered before the relay goes away.
    ~Relay() override { unobserve(); }

    void recorderStateChanged(RVRecorder& /*recorder*/, RVRecorderState state) override {
        // Observers are dropped before the listener hears a final state, so the app-wide
        // notifications stop reaching this run once it has stopped or failed.
        if (state == RVRecorderStateStopped || state == RVRecorderStateFailed) unobserve();
        if (auto call = listener_.stateChanged) call(state);  // a copy: the call may detach us
    }

    void recorderMicrophoneUnavailable(RVRecorder& /*recorder*/, const std::string& reason) override {
        if (auto call = listener_.microphoneUnavailable) call(QString::fromStdString(reason));
    }

    void recorderUploadConnectionChanged(RVRecorder& /*recorder*/, bool connected, const std::string& reason) override {
        if (auto call = listener_.uploadConnectionChanged) call(connected, QString::fromStdString(reason));
    }

    void observe() {
        auto& center = platform::NotificationCenter::defaultCenter();
        std::weak_ptr<Relay> weak = weak_from_this();
        errorToken_ = center.addObserver(kBroadcastErrorNotification, [weak](const platform::Notification&) {
            // The notification may come on another thread, so the call is reposted to the main
            // queue. There it is dropped if the relay is gone, or if its token was cleared by
            // unobserve in the meantime.
            platform::MainQueue::post([weak] {
                if (auto self = weak.lock(); self && self->errorToken_)
                    if (auto call = self->listener_.writeFailed) call();
            });
        });
        sessionToken_ = center.addObserver(kBroadcastSessionNotification, [weak](const platform::Notification& n) {
            // The notification's object is expected to be a std::string; any other payload gives
            // an empty session name.
            const auto* text = std::any_cast<std::string>(&n.object);
            QString session = text ? QString::fromStdString(*text) : QString();
            platform::MainQueue::post([weak, session] {
                if (auto self = weak.lock(); self && self->sessionToken_)
                    if (auto call = self->listener_.sessionOpened) call(session);
            });
        });
    }

    void unobserve() {
        auto& center = platform::NotificationCenter::defaultCenter();
        // `exchange` zeroes each token as it is removed, so calls already queued on the main queue
        // see 0 and do nothing.
        if (errorToken_) center.removeObserver(std::exchange(errorToken_, 0));
        if (sessionToken_) center.removeObserver(std::exchange(sessionToken_, 0));
    }

    void detach() {
        unobserve();
        // Clearing the listener silences the delegate callbacks too, not only the notifications.
        listener_ = {};
    }

private:
    SessionRecorder::Listener listener_;                    // GUI thread
    platform::NotificationCenter::Token errorToken_ = 0;    // GUI thread
    platform::NotificationCenter::Token sessionToken_ = 0;  // GUI thread
};

class KitRecorder final : public SessionRecorder {
public:
    KitRecorder(std::shared_ptr<RVRecorder> recorder, Listener listener)
        : recorder_(std::move(recorder)), relay_(std::make_shared<Relay>(std::move(listener))) {
        // The delegate is set at construction, so state callbacks reach the relay at once; the
        // notifications wait until startRecording calls observe.
        recorder_->setDelegate(relay_);
    }
    // Destruction detaches, so neither the kit nor the notification center can reach the listener
    // afterwards.
    ~KitRecorder() override { detach(); }

    void setOptions(RVRecorderOptions options) override { recorder_->setOptions(std::move(options)); }
    void startRecording() override {
        // Observers are registered before the kit starts, so no notification of this run's start
        // is missed.
        relay_->observe();
        recorder_->startRecording();
    }
    void stopRecording() override { recorder_->stopRecording(); }
    void setMuted(bool muted) override { recorder_->setMuted(muted); }
    void setPrivacy(bool privacy) override { recorder_->setPrivacy(privacy); }
    double startTimestamp() const override { return recorder_->startTimestamp(); }
    QString lastErrorMessage() const override { return QString::fromStdString(recorder_->lastError().message); }
    int64_t picturesWritten() const override { return recorder_->picturesWritten(); }
    void detach() override {
        relay_->detach();
        // The kit's delegate is cleared after the relay is silenced.
        recorder_->setDelegate({});
    }

private:
    std::shared_ptr<RVRecorder> recorder_;
    std::shared_ptr<Relay> relay_;
};

// One session's hold on the app's receiver: it watches and stops only the receiver its own start
// made, never another session's that the start was refused for.
class SharedAirManager final : public SessionReceiver {
public:
    void startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video) override {
        AirManager& manager = AirManager::sharedInstance();
        // `started_` records only this object's own start; the failure text is kept just when the
        // manager refused.
        started_ = manager.startAirPlay(width, height, maxFPS, audio, video);
        failure_ = started_ ? QString() : manager.startFailure();
    }
    // A refused start reports no mirroring and no Air, even when another session's receiver is
    // running.
    bool isMirroring() const override { return started_ && AirManager::sharedInstance().isMirroring(); }
    Air* getAir() const override { return started_ ? AirManager::sharedInstance().getAir() : nullptr; }
    void stopAirPlay() override {
        // `exchange(false)` makes the stop happen at most once per successful start, and never for
        // a refused one.
        if (started_.exchange(false)) AirManager::sharedInstance().stopAirPlay();
    }
    void watchMirroring(ReceiverEvents events) override {
        if (!started_) {
            // A refused start is told at once with the remembered failure text, and no watch is
            // set up.
            events.startFailed(failure_.toStdString());
            return;
        }
        AirManager& manager = AirManager::sharedInstance();
        const bool watching = manager.watchMirroring(
            [events](MirroringWatch::Event event, const std::string& reason, const MirrorStream& stream) {
                switch (event) {
                case MirroringWatch::Event::MirroringStarted: events.mirroringStarted(stream); break;
                case MirroringWatch::Event::MirroringLost:
                // Both a lost mirror and an ended receiver reach the session as lost mirroring.
                case MirroringWatch::Event::ReceiverEnded: events.mirroringLost(stream); break;
                case MirroringWatch::Event::NotAdvertised: events.notAdvertised(reason); break;
                }
            });
        // When the manager will not watch, this is told as a failed start with its current failure
        // text.
        if (!watching) events.startFailed(manager.startFailure().toStdString());
    }

private:
    std::atomic<bool> started_{false};  // set by the start and the stop on the GUI thread
    QString failure_;
};

// The quiet sound of a start; each lives until it has played.
void playHello() {
    // Parented to the application and freed by itself: on an error status, or when playback ends.
    auto* sound = new QSoundEffect(qApp);
    QObject::connect(sound, &QSoundEffect::statusChanged, sound, [sound] {
        if (sound->status() == QSoundEffect::Error) {
            std::printf("error:%s\n", "the start sound cannot be played");
            std::fflush(stdout);
            sound->deleteLater();
        }
    });
    QObject::connect(sound, &QSoundEffect::playingChanged, sound, [sound] {
        // playingChanged also fires when play begins, so only the change to not playing frees the
        // sound.
        if (!sound->isPlaying()) sound->deleteLater();
    });
    sound->setSource(QUrl(QStringLiteral("qrc:/session/hello.wav")));
    // 0.1 of full volume keeps the start sound quiet.
    sound->setVolume(0.1f);
    sound->play();
}

}  // namespace

SessionServices SessionServices::standard() {
    // A function-local static runs the resource registration once, on the first call to
    // standard().
    static const bool resources = (initSessionResources(), true);
    (void)resources;
    SessionServices s;
    s.makeRecorder = [](const std::string& outURL,
                        SessionRecorder::Listener listener) -> std::shared_ptr<SessionRecorder> {
        auto recorder = RVRecorder::recorderWithOutURL(outURL);
        // When the kit cannot make a recorder for the URL, makeRecorder returns null and no relay
        // is built.
        if (!recorder) return nullptr;
        return std::make_shared<KitRecorder>(std::move(recorder), std::move(listener));
    };
    s.receiver = std::make_shared<SharedAirManager>();
    s.serverAddress = [](const std::string& name, ServerSuccess success, ServerFailure failure) {
        ravo::ServerAPI::sharedInstance().serverAddress(
            name, [success](const ravo::Server& server) { success(server); },
            [failure](const std::optional<ravo::RavoError>& error) { failure(serviceFailureReason(error)); });
    };
    s.postNotice = [](const QString& text) {
        DeviceUtils::sendLocalNotification(text, DeviceUtils::defaultSoundName());
    };
    s.analyticsTrack = [](const QString& event) { Application::analyticsTrack(event); };
    s.playStartSound = playHello;
    // Each of these lambdas reads its value when called, so a sign-in after standard() is still
    // seen.
    s.account = [] { return AccountStore::getAccount(); };
    s.userAgent = [] { return ravo::AccountAPI::sharedInstance().getUserAgent(); };
    s.apiAccept = [] { return AppDelegateBase::API_ACCEPT().toStdString(); };
    s.apiKey = [] { return AppDelegateBase::API_KEY().toStdString(); };
    s.apiSecret = [] { return AppDelegateBase::API_SECRET().toStdString(); };
    s.notificationsAllowed = [](std::function<void(bool)> done) {
        platform::DesktopNotifications::shared().checkAllowed(std::move(done));
    };
    s.documentsFolder = [] { return platform::documentsFolder(); };
    s.mediaTime = [] { return platform::currentMediaTime(); };
    s.webAddress = [] {
        const auto& configuration = serviceConfiguration();
        // With no service configuration the web address is empty, and webPageURL then yields an
        // empty URL.
        return configuration ? configuration->webAddress() : QString();
    };
    s.broadcast = BroadcastServices::standard();
    return s;
}

}  // namespace lumacap
