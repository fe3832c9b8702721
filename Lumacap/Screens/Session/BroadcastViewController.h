// The session screen: the view of one broadcast or recording, from the phone's first mirrored
// picture to its end. Its session controller runs the session; the screen shows the guide while
// it waits for the phone, the running view with its clock, stop button and a broadcast's switches
// while the recorder records, the session's notices, and returns to the first screen once the
// session has ended. Every way out, the window closed and the app quitting included, lets a
// running recorder finish its file before the receiver stops.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/Screens/Session/ChatNotifications.h"
#include "Lumacap/Screens/Session/SessionController.h"
#include "Lumacap/Screens/Session/SessionServices.h"
#include "Lumacap/UI/BaseViewController.h"

class QAbstractButton;
class QGridLayout;
class QScrollArea;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace lumacap {

class ProgressOverlay;

class BroadcastViewController : public BaseViewController {
    Q_OBJECT

public:
    static constexpr const char* SCHEMA_CHAT = "ravo://chat?user_id=%@";
    static constexpr const char* MESSAGE_KEY = "message_key";

    explicit BroadcastViewController(QWidget* parent = nullptr);
    explicit BroadcastViewController(SessionServices services, QWidget* parent = nullptr);
    // Leaving by any road: the session is finished (a running recorder stopped and waited for,
    // then the receiver).
    ~BroadcastViewController() override;

    QPointer<ProgressOverlay> toast;
    QPointer<QTimer> syncTimer;
    double startTimestamp = 0;
    // Set by the screen factory before the screen loads; `param` is the set-up screen's own.
    ParameterType type = ParameterType::record;
    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
    QString castToken;
    bool disablePrivacy = true;  // privacy off
    bool disableMute = false;    // microphone live

    [[nodiscard]] bool isBroadcast() const { return type == ParameterType::broadcast; }
    [[nodiscard]] RVRecorderState recorderState() const;
    [[nodiscard]] bool isBackAction() const;
    // The session this screen shows; made when the screen loads.
    [[nodiscard]] SessionController* controller() const { return controller_.get(); }

    // The stop button's actions: a broadcast's also stops the clock.
    void stopBroadcast();
    void stopRecord();
    // The session waits for the phone, starts, records or stops: it has not ended.
    [[nodiscard]] bool sessionRunning() const;
    // What to ask before anything leaves the running session.
    [[nodiscard]] QString leaveQuestion() const;
    // Ends the session as the stop button does (one still waiting for the phone at once), and
    // once the movie is finished and this screen has left, runs `then`.
    void stopSession(std::function<void()> then);
    // The live output is open: the share button, with the session's text.
    void broadcastSessionNotification(const QString& session);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The guide is shown and the receiver starts.
    void startAirPlayService();
    // The recorder's reports: the chat follows them.
    void recorderStateChanged(RVRecorderState state);
    // No sound input: the running view says the sound is silent, and why.
    void recorderMicrophoneUnavailable(const QString& reason);
    // The live upload down and retrying, or back: the running view says so.
    void recorderUploadConnectionChanged(bool connected, const QString& reason);

    void displayBroadcastingView();
    void prepareTimer();
    void stopTimer();
    void syncTimeLabel();
    void renderStopButton();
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
    // The switches in one row, or in two where one would not fit the running view's width.
    void arrangeSwitches();
    void connectController();
    void settleMessageKey();
    // The view of each state of the session.
    void sessionStateChanged(SessionController::State state, const QString& reason);
    // The receiver did not start: an alert says why, and its OK leaves.
    void onReceiverFailed(const QString& reason);
    // The phone will not find the receiver by name: the guide says why.
    void onNotAdvertised(const QString& reason);
    // The closest server is unknown: an alert says why, on the stack, which outlives this screen.
    void onServerLookupFailed(const QString& reason);
    // A dimmed overlay without text for at most `seconds`; the one it replaces is hidden.
    void showLoading(std::uint32_t seconds);
    void hideLoading();
    // At the end: the session's notices in the window when the desktop cannot show them or the
    // window is in front.
    void presentNotices();
    // Back to the first screen of the stack.
    void leave();

    SessionServices services_;
    std::unique_ptr<SessionController> controller_;
    QLabel* advertisingLabel_ = nullptr;   // on the guide: the phone will not find the receiver by name
    QPointer<QMessageBox> receiverAlert_;  // the receiver did not start: it leaves on its OK
    QLabel* microphoneLabel_ = nullptr;
    QLabel* uploadLabel_ = nullptr;
    QTimer* uploadNoteTimer_ = nullptr;  // hides the note that the upload is back
    QPointer<QWidget> watchedWindow_;
    QWidget* stopButtonDot_ = nullptr;
    QScrollArea* runningArea_ = nullptr;  // broadcastView itself
    QGridLayout* switches_ = nullptr;
    int switchColumns_ = 0;
    // The broadcast's chat as notifications; made when a broadcast loads.
    std::unique_ptr<ChatNotifications> chat_;
};

// Makes the session screen the screen of its scene.
void registerSessionScenes();

}  // namespace lumacap
