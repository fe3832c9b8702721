/*
 * Shows one recording in a modal dialog that deletes itself on close. The constructor wires a
 * QMediaPlayer to a video widget, and to a QAudioOutput when the machine has an audio output. It
 * then builds a play/pause button, a position slider, a time label, a hidden error label and a
 * done button, and sets the source. Playback starts from showEvent on the first show only, through
 * a zero-delay timer. Player signals drive the button icon, slider range and time text, and an
 * error reveals its message and disables the play button.
 */
#include "Lumacap/Screens/Recordings/RecordingPlayer.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Platform/Desktop/MediaBackend.h"

namespace lumacap {

RecordingPlayer::RecordingPlayer(const QUrl& url, QWidget* parent) : QDialog(parent) {
    platform::chooseMediaBackend();  // in case the app made no media object before
    setObjectName(QStringLiteral("recordingPlayer"));
    setWindowTitle(url.fileName());
    setModal(true);
    // Closing the dialog destroys it, and the destructor then stops the player.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(800, 520);

    player_ = new QMediaPlayer(this);
    video_ = new QVideoWidget(this);
    video_->setObjectName(QStringLiteral("videoView"));
    // A machine without any sound output plays the picture alone: Qt's player would write the
    // sound to a device that is not there and end the app.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
    }
    player_->setVideoOutput(video_);

    playButton_ = new QPushButton(this);
    playButton_->setObjectName(QStringLiteral("playButton"));
    playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    positionSlider_ = new QSlider(Qt::Horizontal, this);
    positionSlider_->setObjectName(QStringLiteral("positionSlider"));
    timeLabel_ = new QLabel(this);
    timeLabel_->setObjectName(QStringLiteral("timeLabel"));
    // A file the player cannot read would otherwise stay a black window at 00:00.
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("errorLabel"));
    errorLabel_->setWordWrap(true);
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->hide();
    auto* doneButton = new QPushButton(Localized::player_done(), this);
    doneButton->setObjectName(QStringLiteral("doneButton"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(playButton_);
    controls->addWidget(positionSlider_, 1);
    controls->addWidget(timeLabel_);
    controls->addWidget(doneButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(video_, 1);
    layout->addWidget(errorLabel_);
    layout->addLayout(controls);

    connect(playButton_, &QPushButton::clicked, this, [this] {
        if (player_->playbackState() == QMediaPlayer::PlayingState)
            player_->pause();
        else
            player_->play();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        playButton_->setIcon(
            style()->standardIcon(state == QMediaPlayer::PlayingState ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    });
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        // The duration is in milliseconds, so the slider's units are milliseconds: a 90 s movie
        // gives the range 0 to 90000.
        positionSlider_->setRange(0, static_cast<int>(duration));
        // The label is refreshed at once so the total shows before any position change arrives.
        updatePosition(player_->position());
    });
    connect(player_, &QMediaPlayer::positionChanged, this, &RecordingPlayer::updatePosition);
    // sliderMoved comes only from the user dragging, so the setValue calls in updatePosition never
    // seek.
    connect(positionSlider_, &QSlider::sliderMoved, player_, &QMediaPlayer::setPosition);
    connect(doneButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        errorLabel_->setText(Localized::player_cannot_play(text));
        errorLabel_->show();
        playButton_->setEnabled(false);
    });

    player_->setSource(url);
}

// Playback is halted before the child player and outputs are destroyed with the dialog.
RecordingPlayer::~RecordingPlayer() { player_->stop(); }

void RecordingPlayer::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // showEvent runs on every show, so started_ keeps a later show from starting playback again.
    if (started_) return;
    started_ = true;
    // Once the window is up, as the phone's player starts after its presentation.
    QTimer::singleShot(0, player_, [player = player_] { player->play(); });
}

void RecordingPlayer::updatePosition(qint64 position) {
    // While the user holds the slider, only the label updates, so the handle is not pulled away
    // from the drag.
    if (!positionSlider_->isSliderDown()) positionSlider_->setValue(static_cast<int>(position));
    // Positions are milliseconds; dividing by 1000.0 gives seconds, so 61500 ms is passed as 61.5
    // s.
    timeLabel_->setText(TimeUtils::clockText(position / 1000.0) + QStringLiteral(" / ") +
                        TimeUtils::clockText(player_->duration() / 1000.0));
}

}  // namespace lumacap
