// The session screen: one broadcast or recording from the phone's first mirrored picture to its
// end. It starts the receiver and waits for the phone (the guide), starts the recorder, shows
// the running view with its clock and stop button, and when the recorder ends stops the
// receiver and returns to the first screen. Every way out, the window closed and the app
// quitting included, lets a running recorder finish its file before the receiver stops.
#pragma once

#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/Screens/Session/ChatNotifications.h"
#include "Lumacap/Screens/Session/MirroringWatch.h"
#include "Lumacap/Screens/Session/SessionNotices.h"
#include "Lumacap/Screens/Session/SessionServices.h"
#include "Lumacap/UI/BaseViewController.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QTimer;

namespace lumacap {

class ProgressOverlay;

class BroadcastViewController : public BaseViewController {
    Q_OBJECT

public:
    static constexpr const char* SCHEMA_CHAT = "ravo://chat?user_id=%@";
    static constexpr const char* MESSAGE_KEY = "message_key";
    // How long leaving waits for a running recorder to finish its file.
    static constexpr std::chrono::milliseconds kStopBound{15000};

    explicit BroadcastViewController(QWidget* parent = nullptr);
    explicit BroadcastViewController(SessionServices services, QWidget* parent = nullptr);
    // Leaving by any road: a running recorder is stopped and waited for, then the receiver.
    ~BroadcastViewController() override;

    QPointer<ProgressOverlay> toast;
    QPointer<QTimer> syncTimer;
    double startTimestamp = 0;
    // Cleared when a stop is asked for.
    std::shared_ptr<SessionRecorder> rvRecorder;
    // Set by the screen factory before the screen loads; `param` is the set-up screen's own.
    ParameterType type = ParameterType::record;
    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
    QString castToken;
    bool disablePrivacy = true;  // privacy off
    bool disableMute = false;    // microphone live

    [[nodiscard]] bool isBroadcast() const { return type == ParameterType::broadcast; }
    [[nodiscard]] RVRecorderState recorderState() const;
    [[nodiscard]] bool isBackAction() const;

    // Ends the session at once: a recorder not yet ended is asked to stop and waited for (at
    // most `bound`; the event loop runs meanwhile), then the receiver is stopped. The screen
    // then shows nothing more and starts nothing. False when the recorder did not end in time
    // (the receiver is then left to it).
    bool stopAndWait(std::chrono::milliseconds bound = kStopBound);

    // The stop button's actions: a broadcast's also stops the clock.
    void stopBroadcast();
    void stopRecord();

    // The recorder's reports, on the GUI thread.
    void recorderStateChanged(RVRecorderState state);
    void broadcastErrorNotification();
    void broadcastSessionNotification(const QString& session);
    // No sound input: the running view says the sound is silent, and why.
    void recorderMicrophoneUnavailable(const QString& reason);
    // The live upload down and retrying, or back: the running view says so.
    void recorderUploadConnectionChanged(bool connected, const QString& reason);

    // The session's one state, from the wait for the phone to its end.
    enum class SessionState { waitingForPhone, starting, recording, stopping, ended };
    Q_ENUM(SessionState)
    [[nodiscard]] SessionState sessionState() const { return state_; }

signals:
    // Each change of the session's state; on the way to `ended`, why it did not end as asked
    // (empty when it did).
    void sessionStateChanged(lumacap::BroadcastViewController::SessionState state, const QString& reason);
    // The live upload's connection went down and is being retried (with why), or came back.
    void uploadConnectionChanged(bool connected, const QString& reason);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The session's start, once the phone mirrors.
    void startBroadcast();
    void startRecord();
    void doRecord(const QString& unused, const QString& url, qint64 orientationValue, qint64 format,
                  qint64 audioSource, qint64 videoSource, qint64 bitrate);
    // The closest server's answer: the recorder starts on its live-upload address and token.
    virtual void onServerAddressSuccess(const ravo::Server& server, const QString& title);
    void onServerAddressFailure();
    void onMirroringLost();

    void startAirPlayService();
    void startAir(int32_t width, int32_t height, int32_t fps, int32_t audioSource, int32_t videoEncode);

    void displayBroadcastingView();
    void prepareTimer();
    void stopTimer();
    void syncTimeLabel();
    void renderStopButton();
    void playDummyAudio();
    void openLiveUrl();
    void showChat();
    void toggleMessageAction();
    void togglePrivacyAction();
    void toggleMuteAction();
    void updateMessageIcon();
    void updatePrivacyIcon();
    void updateMuteIcon();
    void shareAction();
    void enableChat();
    void disableChat();
    void applicationDidEnterBackground();
    void applicationDidBecomeActive();

    const SessionServices& services() const { return services_; }

private:
    // Outlets: the screen's own, child widgets of these object names (found by them from outside).
    QPointer<QWidget> broadcastView;
    QPointer<QWidget> guideView;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> timeLabel;
    QPointer<QLabel> urlLabel;
    QPointer<QPushButton> stopButton;
    QPointer<QWidget> chatView;
    QPointer<QWidget> messageView;
    QPointer<QWidget> privacyView;
    QPointer<QWidget> muteView;
    QPointer<QAbstractButton> messageButtonView;
    QPointer<QAbstractButton> privacyButtonView;
    QPointer<QAbstractButton> muteButtonView;

    void buildView();
    void settleMessageKey();
    void onMirroringStarted();
    // The receiver did not start: an alert says why, and its OK ends the session.
    void onReceiverFailed(const QString& reason);
    // The phone will not find the receiver by name: the guide says why.
    void onNotAdvertised(const QString& reason);
    // A dimmed overlay without text for at most `seconds`; the one it replaces is hidden.
    void showLoading(std::uint32_t seconds);
    void hideLoading();
    void requestStop();
    // One notice of each kind per session; `reason` empty: the recorder's, once it has ended.
    void postNotice(SessionNotices::Kind kind, const QString& text, const QString& reason = {});
    // At the end: the session's notices in the window when the desktop cannot show them or the
    // window is in front.
    void presentNotices();
    // A start that cannot go on: the notice with its reason, then the end.
    void failStart(const QString& reason);
    // The receiver stops and the screen leaves.
    void endSession();
    [[nodiscard]] bool recorderRunning() const;
    void setSessionState(SessionState state, const QString& reason = {});

    SessionServices services_;
    std::shared_ptr<SessionFlags> flags_ = std::make_shared<SessionFlags>();
    std::unique_ptr<SessionWatch> watch_;
    QLabel* advertisingLabel_ = nullptr;  // on the guide: the phone will not find the receiver by name
    // The session's recorder until it has ended, whatever asked it to stop.
    std::shared_ptr<SessionRecorder> sessionRecorder_;
    SessionState state_ = SessionState::waitingForPhone;
    bool reachedRecording_ = false;  // the recorder recorded: its file is kept whatever comes
    bool closing_ = false;
    SessionNotices notices_;
    QLabel* microphoneLabel_ = nullptr;
    QLabel* uploadLabel_ = nullptr;
    QTimer* uploadNoteTimer_ = nullptr;  // hides the note that the upload is back
    QString recordingFile_;
    QPointer<QWidget> watchedWindow_;
    QWidget* stopButtonDot_ = nullptr;
    // The broadcast's chat as notifications; made when a broadcast loads.
    std::unique_ptr<ChatNotifications> chat_;
};

// Makes the session screen the screen of its scene.
void registerSessionScenes();

}  // namespace lumacap
