// Fakes of the session screen's neighbours: a recorder that logs what it is told and reports
// through the main queue as the kit does, a receiver whose mirroring the test switches, and the
// services wired to them; the fixture that pushes the screen on them.
#pragma once

#include "QtTestPictures.h"
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Lumacap/Screens/Session/SessionServices.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/airplay.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestWait.h"
#include "SessionStack.h"

namespace session_test {

// What happened, in order, across the fakes (GUI thread and watch thread).
class Timeline {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Position of the first entry equal to `entry`, or -1.
    int indexOf(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i] == entry) return static_cast<int>(i);
        return -1;
    }
    int count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class FakeRecorder final : public lumacap::SessionRecorder, public std::enable_shared_from_this<FakeRecorder> {
public:
    FakeRecorder(std::string url, Listener listener, Timeline& timeline)
        : url(std::move(url)), listener_(std::move(listener)), timeline_(timeline) {}

    void setOptions(RVRecorderOptions o) override {
        headers = o.headers;
        air = o.air;
        rotation = static_cast<int32_t>(o.rotation);
        bitRate = o.averageBitRate;
        format = o.muxerFormat;
        audioSource = static_cast<int32_t>(o.audioSource);
        videoSource = static_cast<int32_t>(o.videoSource);
        mirrorStream = o.mirrorStream;
    }
    void startRecording() override {
        timeline_.add("recorder.start");
        report(RVRecorderStateStarting);
    }
    // As the kit: Stopping at once, Stopped once the stop body has run.
    void stopRecording() override {
        timeline_.add("recorder.stop");
        stops++;
        report(RVRecorderStateStopping);
        if (endsOnStop) report(RVRecorderStateStopped);
    }
    void setMuted(bool m) override { muted.push_back(m); }
    void setPrivacy(bool p) override { privacy.push_back(p); }
    double startTimestamp() const override { return started; }
    QString lastErrorMessage() const override { return lastError; }
    int64_t picturesWritten() const override { return pictures; }
    void detach() override { listener_ = {}; }

    // Queues a report on the main queue, from any thread.
    void report(RVRecorderState state) {
        platform::MainQueue::post([weak = weak_from_this(), state] {
            if (auto self = weak.lock(); self && self->listener_.stateChanged) self->listener_.stateChanged(state);
        });
    }
    void reportMicrophoneUnavailable(const QString& reason) {
        platform::MainQueue::post([weak = weak_from_this(), reason] {
            if (auto self = weak.lock(); self && self->listener_.microphoneUnavailable)
                self->listener_.microphoneUnavailable(reason);
        });
    }
    void reportUploadConnection(bool connected, const QString& reason) {
        platform::MainQueue::post([weak = weak_from_this(), connected, reason] {
            if (auto self = weak.lock(); self && self->listener_.uploadConnectionChanged)
                self->listener_.uploadConnectionChanged(connected, reason);
        });
    }
    void reportWriteFailed() {
        platform::MainQueue::post([weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->listener_.writeFailed) self->listener_.writeFailed();
        });
    }
    bool detached() const { return !listener_.stateChanged; }

    std::string url;
    std::string headers;
    Air* air = nullptr;
    std::shared_ptr<AirPlayServer> mirrorStream;
    int32_t rotation = -1, bitRate = -1, format = -1, audioSource = -1, videoSource = -1;
    int stops = 0;
    bool endsOnStop = true;
    double started = 0;
    QString lastError;     // set before the report it explains, as the kit does
    int64_t pictures = 0;  // the same
    std::vector<bool> muted, privacy;

private:
    Listener listener_;
    Timeline& timeline_;
};

// A receiver whose phone the test switches: setting `mirroring` tells the session's watch at
// once, as the kit's watch does when the receiver's events wake it; each time the phone mirrors
// anew it is a new stream.
class FakeReceiver final : public lumacap::SessionReceiver {
public:
    // The phone mirrors or not; assigning it tells the watch.
    class Phone {
    public:
        explicit Phone(FakeReceiver& owner) : owner_(owner) {}
        Phone& operator=(bool mirrors) {
            value_ = mirrors;
            owner_.tell(mirrors);
            return *this;
        }
        [[nodiscard]] bool load() const { return value_.load(); }
        operator bool() const { return load(); }

    private:
        FakeReceiver& owner_;
        std::atomic<bool> value_{false};
    };

    explicit FakeReceiver(Timeline& timeline) : timeline_(timeline) {}
    void startAirPlay(int32_t w, int32_t h, int32_t fps, int32_t audio, int32_t video) override {
        {
            std::lock_guard lock(mutex_);
            startArguments = {w, h, fps, audio, video};
        }
        timeline_.add("receiver.start");
        running = startFailure.empty();
    }
    bool isMirroring() const override { return running.load() && mirroring.load(); }
    Air* getAir() const override { return running.load() ? reinterpret_cast<Air*>(&dummy_) : nullptr; }
    void stopAirPlay() override {
        timeline_.add("receiver.stop");
        running = false;
        std::lock_guard lock(mutex_);
        events_ = {};
    }
    void watchMirroring(lumacap::ReceiverEvents events) override {
        if (!running.load()) {
            events.startFailed(startFailure);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            events_ = events;
        }
        if (!advertisingProblem.empty()) events.notAdvertised(advertisingProblem);
        if (mirroring.load()) events.mirroringStarted(stream());
    }
    std::vector<int32_t> arguments() const {
        std::lock_guard lock(mutex_);
        return startArguments;
    }
    // The stream the phone mirrors, or mirrored last.
    std::shared_ptr<AirPlayServer> stream() const {
        std::lock_guard lock(mutex_);
        return stream_;
    }

    Phone mirroring{*this};
    std::atomic<bool> running{false};
    // Set before the screen starts the receiver: it then fails with this sentence.
    std::string startFailure;
    // Set before the screen starts the receiver: it is then not advertised, for this reason.
    std::string advertisingProblem;

private:
    void tell(bool mirrors) {
        lumacap::ReceiverEvents events;
        std::shared_ptr<AirPlayServer> stream;
        {
            std::lock_guard lock(mutex_);
            if (mirrors) stream_ = std::make_shared<AirPlayServer>();
            events = events_;
            stream = stream_;
        }
        if (!running.load()) return;
        if (mirrors && events.mirroringStarted) events.mirroringStarted(stream);
        if (!mirrors && events.mirroringLost) events.mirroringLost(stream);
    }

    Timeline& timeline_;
    mutable std::mutex mutex_;
    std::vector<int32_t> startArguments;
    lumacap::ReceiverEvents events_;
    std::shared_ptr<AirPlayServer> stream_;
    mutable int dummy_ = 0;
};

// The services wired to the fakes, with what they were asked kept for the test.
struct FakeWorld {
    Timeline timeline;
    std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>(timeline);
    std::vector<std::shared_ptr<FakeRecorder>> recorders;
    bool recorderEndsOnStop = true;
    std::vector<QString> notices;
    std::vector<QString> events;
    int sounds = 0;
    bool notificationsAllowed = true;
    std::shared_ptr<ravo::Account> account;
    std::vector<std::string> lookups;
    lumacap::SessionServices::ServerSuccess lookupSuccess;
    lumacap::SessionServices::ServerFailure lookupFailure;
    QTemporaryDir documents;
    double now = 1000;

    FakeRecorder* recorder() const { return recorders.empty() ? nullptr : recorders.back().get(); }

    lumacap::SessionServices services() {
        lumacap::SessionServices s;
        s.makeRecorder = [this](const std::string& url, lumacap::SessionRecorder::Listener listener) {
            auto recorder = std::make_shared<FakeRecorder>(url, std::move(listener), timeline);
            recorder->endsOnStop = recorderEndsOnStop;
            recorders.push_back(recorder);
            return recorder;
        };
        s.receiver = receiver;
        s.serverAddress = [this](const std::string& name, lumacap::SessionServices::ServerSuccess ok,
                                 lumacap::SessionServices::ServerFailure fail) {
            lookups.push_back(name);
            lookupSuccess = std::move(ok);
            lookupFailure = std::move(fail);
        };
        s.postNotice = [this](const QString& text) { notices.push_back(text); };
        s.analyticsTrack = [this](const QString& event) { events.push_back(event); };
        s.playStartSound = [this] { sounds++; };
        s.account = [this] { return account; };
        s.userAgent = [] { return std::string("Ravonet/Lumacap/0.6 (Linux)"); };
        s.apiAccept = [] { return std::string("application/vnd.ravo+json; version=2"); };
        s.apiKey = [] { return std::string("0123456789abcdef01234567"); };
        s.apiSecret = [] { return std::string("0123456789abcdef0123456789abcdef"); };
        s.notificationsAllowed = [this](std::function<void(bool)> done) { done(notificationsAllowed); };
        s.documentsFolder = [this] { return documents.path(); };
        s.mediaTime = [this] { return now; };
        s.webAddress = [] { return QStringLiteral("https://ravo.example/"); };
        return s;
    }
};

// The session screen on the fakes, pushed over a root screen titled `rootTitle`.
class SessionScreenFixture : public lumacap_test::SessionStackFixture {
protected:
    explicit SessionScreenFixture(QString rootTitle) : SessionStackFixture(std::move(rootTitle)) {}

    void TearDown() override {
        stack.reset();
        lumacap_test::spinFor(20);
        platform::UserDefaults::standardUserDefaults().removeObjectForKey(
            lumacap::BroadcastViewController::MESSAGE_KEY);
    }

    // What the screen is made with: the world's services.
    virtual lumacap::SessionServices services() { return world->services(); }

    // The screen of `kind` on the stack, the stack shown.
    using SessionStackFixture::open;
    lumacap::BroadcastViewController* open(lumacap::ParameterType kind) { return open(kind, services()); }
    lumacap::BroadcastViewController* open(lumacap::ParameterType kind, lumacap::SessionServices made) {
        auto screen = std::make_unique<lumacap::BroadcastViewController>(std::move(made));
        screen->type = kind;
        screen->param = param;
        return open(std::move(screen));
    }
    void report(RVRecorderState state) {
        world->recorder()->report(state);
        lumacap_test::spinFor(10);
    }
    template <class T>
    T* outlet(const char* name) const {
        return screen->findChild<T*>(QLatin1String(name));
    }
    bool shows(const char* name) const { return outlet<QWidget>(name)->isVisibleTo(screen); }

    std::unique_ptr<FakeWorld> world = std::make_unique<FakeWorld>();
    std::shared_ptr<lumacap::BroadcastParams> param = std::make_shared<lumacap::BroadcastParams>();
};

// Saves a picture of `widget` under the build folder and checks that something was drawn.
inline void savePicture(QWidget* widget, const QString& name) {
    lumacap_test::savePicture(widget, QStringLiteral(LUMACAP_PICTURE_DIR), name);
}

// The window with `dialog` over its middle, as a person sees a window-modal box.
inline void savePictureWithDialog(QWidget* window, QWidget* dialog, const QString& name) {
    lumacap_test::savePictureWithDialog(window, dialog, QStringLiteral(LUMACAP_PICTURE_DIR), name);
}

}  // namespace session_test
