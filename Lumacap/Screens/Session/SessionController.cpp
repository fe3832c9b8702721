#include "Lumacap/Screens/Session/SessionController.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Session/SessionLog.h"
#include "LumacapKit/RVRecorder.h"
#include "Platform/Core/Dispatch.h"

namespace lumacap {

namespace {

int32_t toInt32(qint64 value) {
    return static_cast<int32_t>(
        std::clamp<qint64>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

SessionController::SessionController(SessionServices services, ParameterType type,
                                     std::shared_ptr<BroadcastParams> param, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      param_(param ? std::move(param) : std::make_shared<BroadcastParams>()),
      output_(SessionOutput::make(type, services_, param_)),
      notices_([this](const QString& text) {
          if (services_.postNotice) services_.postNotice(text);
      }) {
    // Quitting ends the session like closing the window: the file is finished first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { (void)finish(); });
}

SessionController::~SessionController() {
    (void)finish();
    if (watch_) watch_->cancel();
    if (rvRecorder) rvRecorder->detach();
}

RVRecorderState SessionController::recorderState() const {
    return static_cast<RVRecorderState>(flags_->recorderState.load());
}

bool SessionController::isBackAction() const { return flags_->isBackAction.load(); }

double SessionController::startTimestamp() const { return rvRecorder ? rvRecorder->startTimestamp() : 0; }

std::vector<SessionNotices::Entry> SessionController::notices() const {
    return notices_.resolved(rvRecorder ? rvRecorder->lastErrorMessage() : QString(), output_->isLive());
}

// ---- the receiver and the watch --------------------------------------------------------------

void SessionController::startAirPlayService() {
    if (watch_ || !services_.receiver || state_ != State::waitingForPhone) return;
    const SessionVideo video = output_->prepare();
    startAir(video.width, video.height, video.fps, toInt32(param_->audioSource), toInt32(param_->videoSource));
}

void SessionController::startAir(int32_t width, int32_t height, int32_t fps, int32_t audioSource, int32_t videoEncode) {
    // The watch reaches the session only through the main queue, and only while it exists.
    auto session = std::make_shared<QPointer<SessionController>>(this);
    auto onSession = [session](auto call) {
        platform::MainQueue::post([session, call] {
            if (*session) call(**session);
        });
    };
    SessionWatch::Events events{
        [onSession] { onSession([](SessionController& self) { self.onMirroringStarted(); }); },
        [onSession] { onSession([](SessionController& self) { self.onMirroringLost(); }); },
        [onSession](const std::string& reason) {
            onSession(
                [text = QString::fromStdString(reason)](SessionController& self) { self.onReceiverFailed(text); });
        },
        [onSession](const std::string& reason) {
            onSession([text = QString::fromStdString(reason)](SessionController& self) {
                if (!self.closing_ && self.state_ != State::ended) emit self.notAdvertised(text);
            });
        },
        [onSession] { onSession([](SessionController& self) { self.onReceiverEnded(); }); },
    };
    watch_ = std::make_unique<SessionWatch>(flags_, std::move(events));
    // Started here, on the GUI thread: the receiver opens its port before the start returns.
    services_.receiver->startAirPlay(width, height, fps, audioSource, videoEncode);
    services_.receiver->watchMirroring(watch_->receiverEvents());
}

void SessionController::onReceiverFailed(const QString& reason) {
    if (closing_ || state_ == State::ended) return;
    qCWarning(lcSession, "the receiver cannot start: %s", qUtf8Printable(reason));
    emit receiverFailed(reason);
    endSession(reason);
}

void SessionController::onMirroringStarted() {
    if (closing_ || state_ != State::waitingForPhone) return;
    setState(State::starting);
    if (services_.analyticsTrack) services_.analyticsTrack(output_->startEvent());
    QPointer<SessionController> self(this);
    output_->open(
        [self](const SessionOutput::Target& target) {
            // A stop while the output opened has ended the session already.
            if (!self || self->state_ != State::starting) return;
            self->doRecord(target, self->param_->audioSource, self->param_->videoSource, self->param_->bitrateValue);
        },
        [self](SessionOutput::Failure failure, const QString& reason) {
            if (self && self->state_ == State::starting) self->onOutputFailed(failure, reason);
        });
}

void SessionController::onMirroringLost() {
    // A stop already asked for is no loss of mirroring.
    if (closing_ || !rvRecorder || (state_ != State::starting && state_ != State::recording)) return;
    tell(SessionNotices::Kind::mirroringLost, Localized::airplay_interrupt(), Localized::session_mirroring_stopped());
    requestStop();
}

void SessionController::onReceiverEnded() {
    // The phone that set the receiver's session up left before it mirrored, as a phone leaves.
    if (closing_ || state_ != State::waitingForPhone) return;
    tell(SessionNotices::Kind::mirroringLost, Localized::airplay_interrupt(), Localized::session_mirroring_stopped());
    endSession(Localized::session_mirroring_stopped());
}

// ---- the start -------------------------------------------------------------------------------

void SessionController::onOutputFailed(SessionOutput::Failure failure, const QString& reason) {
    if (failure == SessionOutput::Failure::lookupFailed) {
        emit serverLookupFailed(reason);
        endSession(reason);
    } else {
        failStart(reason);
    }
}

void SessionController::doRecord(const SessionOutput::Target& target, qint64 audioSource, qint64 videoSource,
                                 qint64 bitrate) {
    QPointer<SessionController> self(this);
    SessionRecorder::Listener listener{
        [self](RVRecorderState state) {
            if (self) self->onRecorderState(state);
        },
        [self] {
            if (self) self->broadcastErrorNotification();
        },
        [self](const QString& session) {
            if (self && !self->closing_) emit self->sessionOpened(session);
        },
        [self](const QString& reason) {
            if (self && !self->closing_) emit self->microphoneUnavailable(reason);
        },
        [self](bool connected, const QString& reason) {
            if (self && !self->closing_) emit self->uploadConnectionChanged(connected, reason);
        },
    };
    std::shared_ptr<SessionRecorder> recorder =
        services_.makeRecorder ? services_.makeRecorder(target.url.toStdString(), std::move(listener)) : nullptr;
    if (!recorder) {
        failStart(Localized::session_no_recorder());
        return;
    }
    rvRecorder = recorder;
    RVRecorderOptions options;
    // Only the live output has a header block; a file gets none.
    options.headers = target.headers;
    options.air = services_.receiver ? services_.receiver->getAir() : nullptr;
    // The phone's newest stream, with what it sent before this start, even if it has left since.
    if (watch_) options.mirrorStream = watch_->handOver();
    // Only a settings file edited by hand holds another angle: the settings' default stands in.
    options.rotation = rotationFromDegrees(target.rotation).value_or(RVRotation::threeQuarters);
    options.averageBitRate = toInt32(bitrate);
    options.muxerFormat = target.format;
    options.audioSource = audioSourceFromNumber(audioSource);
    options.videoSource = videoSourceFromNumber(videoSource);
    options.outputFile = target.file;  // the file output's own file, written through its descriptor
    recorder->setOptions(std::move(options));
    recorder->startRecording();
}

// ---- the recorder's reports ------------------------------------------------------------------

void SessionController::onRecorderState(RVRecorderState state) {
    flags_->recorderState.store(state);
    if (watch_) watch_->recorderStateChanged();
    const bool stopAsked = state_ == State::stopping;
    switch (state) {
    case RVRecorderStateRecording:
        if (state_ != State::starting) break;
        setState(State::recording);
        playDummyAudio();
        break;
    case RVRecorderStateInterrupted:
        // The run has ended without a stop: ask for one, and end on its report, so that the
        // receiver is never stopped under the recorder.
        tell(SessionNotices::Kind::runEnded, Localized::record_interrupt());
        requestStop();
        break;
    case RVRecorderStateFailed:
        // After a stop was asked for (by the user, a loss, a write error or an interruption)
        // this is a failed stop, told even when the failure that led to it was.
        tell(stopAsked ? SessionNotices::Kind::stopFailed : SessionNotices::Kind::runEnded,
             Localized::record_interrupt());
        endSession(rvRecorder ? rvRecorder->lastErrorMessage() : QString());
        break;
    case RVRecorderStateStopped: endSession(rvRecorder ? rvRecorder->lastErrorMessage() : QString()); break;
    default: break;
    }
    emit recorderStateChanged(state);
}

void SessionController::broadcastErrorNotification() {
    // A later notice of the same failure finds the stop asked for already.
    if (closing_ || (state_ != State::starting && state_ != State::recording)) return;
    requestStop();
    // The kit tells a failed write of either output the same way; a full disk is no network error.
    tell(SessionNotices::Kind::writeFailed,
         output_->isLive() ? Localized::broadcast_network_error() : Localized::session_file_write_failed());
}

void SessionController::playDummyAudio() {
    // The mirrored sound is the phone's own: no start sound over it.
    if (closing_ || param_->audioSource == 1) return;
    if (services_.playStartSound) services_.playStartSound();
}

void SessionController::setMuted(bool muted) {
    if (rvRecorder) rvRecorder->setMuted(muted);
}

void SessionController::setPrivacy(bool privacy) {
    if (rvRecorder) rvRecorder->setPrivacy(privacy);
}

// ---- stopping and the end --------------------------------------------------------------------

void SessionController::stop() { requestStop(); }

void SessionController::requestStop() {
    if (state_ != State::starting && state_ != State::recording) return;
    if (!rvRecorder) {
        // The output is still opening: nothing runs yet, so the session ends here.
        endSession({});
        return;
    }
    setState(State::stopping);
    rvRecorder->stopRecording();
}

bool SessionController::finish(std::chrono::milliseconds bound) {
    closing_ = true;
    flags_->isBackAction.store(true);
    requestStop();
    if (state_ == State::stopping) {
        // The recorder's end is told through the main queue, which this loop runs; the window
        // closing, the app quitting and the screen going may not return before the file is whole.
        QEventLoop wait;
        connect(this, &SessionController::stateChanged, &wait, [&wait](State state) {
            if (state == State::ended) wait.quit();
        });
        QTimer::singleShot(bound, &wait, &QEventLoop::quit);
        if (state_ == State::stopping) wait.exec();
    }
    if (state_ == State::stopping) {
        // The recorder still reads from the receiver: stopping it now would pull it from under it.
        qCWarning(lcSession, "the recorder did not stop in time; the receiver is left running");
        return false;
    }
    endSession({});
    return true;
}

void SessionController::failStart(const QString& reason) {
    tell(SessionNotices::Kind::runEnded, Localized::record_interrupt(), reason);
    endSession(reason);
}

void SessionController::endSession(const QString& reason) {
    if (state_ == State::ended) return;
    flags_->isBackAction.store(true);
    // Only a run that has ended is known to have written no picture: one still going (a stop that
    // did not come in time) keeps its output.
    const RVRecorderState last = recorderState();
    const bool runEnded = last == RVRecorderStateStopped || last == RVRecorderStateFailed;
    output_->ended(rvRecorder && (!runEnded || rvRecorder->picturesWritten() > 0));
    // Only a session that started the receiver stops it: one never started leaves another's alone.
    if (watch_ && services_.receiver) services_.receiver->stopAirPlay();
    setState(State::ended, reason);
}

void SessionController::setState(State state, const QString& reason) {
    if (state_ == state || state_ == State::ended) return;
    state_ = state;
    if (state == State::ended && !reason.isEmpty()) qCInfo(lcSession, "the session ended: %s", qUtf8Printable(reason));
    emit stateChanged(state, reason);
}

void SessionController::tell(SessionNotices::Kind kind, const QString& text, const QString& reason) {
    if (!closing_) (void)notices_.tell(kind, text, reason);
}

}  // namespace lumacap
