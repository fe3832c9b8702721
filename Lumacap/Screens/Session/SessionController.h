// One session, a live broadcast or a recording, from the wait for the phone to its end, without
// widgets: it starts the receiver and its watch, opens the session's output (the movie file, or
// the closest server and the live upload), starts the recorder, hears its reports and the
// receiver's, and stops them again. Its one state only moves forward, and every change is
// signalled with its reason. Every way out (the stop button, a loss of mirroring, a failed
// write, an interruption, the screen leaving, the window closed, the app quitting) asks the
// recorder to stop in one place, and the session ends in one place once the recorder has
// finished its file: only then does the receiver stop.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <vector>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/Screens/Session/MirroringWatch.h"
#include "Lumacap/Screens/Session/SessionNotices.h"
#include "Lumacap/Screens/Session/SessionOutput.h"
#include "Lumacap/Screens/Session/SessionServices.h"

namespace lumacap {

class SessionController : public QObject {
    Q_OBJECT

public:
    enum class State { waitingForPhone, starting, recording, stopping, ended };
    Q_ENUM(State)

    // How long finish() waits for a running recorder to finish its file.
    static constexpr std::chrono::milliseconds kStopBound{15000};

    // `param` is the set-up screen's own record: the session writes its bit rate (and a
    // recording's video source) into it.
    SessionController(SessionServices services, ParameterType type, std::shared_ptr<BroadcastParams> param,
                      QObject* parent = nullptr);
    // Finishes a running session first (see finish()); its recorder then reports to nobody.
    ~SessionController() override;

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] const SessionOutput& output() const { return *output_; }
    // The last state the recorder reported.
    [[nodiscard]] RVRecorderState recorderState() const;
    // Set once the session has let go of the receiver; ends the watch.
    [[nodiscard]] bool isBackAction() const;
    // finish() has been called: the session tells nobody anything more but its states.
    [[nodiscard]] bool isClosing() const { return closing_; }
    // Media-clock seconds of the recorder's start; 0 before it.
    [[nodiscard]] double startTimestamp() const;
    // The notices told so far, each with its reason (the recorder's, once it has ended).
    [[nodiscard]] std::vector<SessionNotices::Entry> notices() const;

    // Starts the receiver for the output's picture and waits for the phone. Once.
    void startAirPlayService();
    // The stop button: a running recorder is asked to stop; a start still looking for its server
    // ends at once.
    void stop();
    // Ends the session now, whatever its state, and tells nobody anything more: a recorder not
    // yet ended is asked to stop and waited for (at most `bound`), then the receiver stops.
    // False when the recorder did not end in time (the receiver is then left to it). The screen
    // going, the window closing and the app quitting come here.
    bool finish(std::chrono::milliseconds bound = kStopBound);

    // The running session's microphone and privacy switches.
    void setMuted(bool muted);
    void setPrivacy(bool privacy);

signals:
    // Each change of the state; on the way to `ended`, why it did not end as asked (empty when
    // it did): the recorder's sentence, or why the start failed.
    void stateChanged(lumacap::SessionController::State state, const QString& reason);
    // Each of the recorder's reports, after the state has followed it.
    void recorderStateChanged(RVRecorderState state);
    // The receiver did not start; the session ends next with the same reason.
    void receiverFailed(const QString& reason);
    // The phone will not find the receiver by name; the session waits on.
    void notAdvertised(const QString& reason);
    // The closest server could not be found, and why; the session ends next with the same reason.
    void serverLookupFailed(const QString& reason);
    // The live output is open, with its session text.
    void sessionOpened(const QString& castToken);
    // No sound input: the run goes on with silence.
    void microphoneUnavailable(const QString& reason);
    // The live upload's connection went down and is being retried (with why), or came back.
    void uploadConnectionChanged(bool connected, const QString& reason);

private:
    void startAir(int32_t width, int32_t height, int32_t fps, int32_t audioSource, int32_t videoEncode);
    void onMirroringStarted();
    void onMirroringLost();
    // The receiver's session ended while the session waited for the phone.
    void onReceiverEnded();
    void onReceiverFailed(const QString& reason);
    void onOutputFailed(SessionOutput::Failure failure, const QString& reason);
    // The recorder on the opened output.
    void doRecord(const SessionOutput::Target& target, qint64 audioSource, qint64 videoSource, qint64 bitrate);
    void onRecorderState(RVRecorderState state);
    void broadcastErrorNotification();
    void playDummyAudio();
    // The one way to stop: the recorder is asked once, and the session ends on its report.
    void requestStop();
    // A start that cannot go on: the notice with its reason, then the end.
    void failStart(const QString& reason);
    // The one end: the output's end, the receiver stopped, `ended` told.
    void endSession(const QString& reason);
    void setState(State state, const QString& reason = {});
    void tell(SessionNotices::Kind kind, const QString& text, const QString& reason = {});

    SessionServices services_;
    std::shared_ptr<BroadcastParams> param_;
    std::unique_ptr<SessionOutput> output_;
    std::shared_ptr<SessionFlags> flags_ = std::make_shared<SessionFlags>();
    std::unique_ptr<SessionWatch> watch_;  // made when the receiver starts
    // The recorder of this session, kept to its end (its reason is read then).
    std::shared_ptr<SessionRecorder> rvRecorder;
    State state_ = State::waitingForPhone;
    bool closing_ = false;
    SessionNotices notices_;
};

}  // namespace lumacap
