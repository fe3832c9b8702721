// The player window of a recording: the movie and the player's own controls, in a modal window
// over the list; playback starts once the window is up.
#pragma once

#include <QDialog>
#include <QUrl>

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;
class QSlider;
class QPushButton;
class QLabel;

namespace lumacap {

class RecordingPlayer : public QDialog {
    Q_OBJECT
public:
    explicit RecordingPlayer(const QUrl& url, QWidget* parent = nullptr);
    ~RecordingPlayer() override;

    QMediaPlayer* player() const { return player_; }
    QVideoWidget* videoView() const { return video_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updatePosition(qint64 position);

    QMediaPlayer* player_;
    QAudioOutput* audio_ = nullptr;  // none on a machine without a sound output
    QVideoWidget* video_;
    QPushButton* playButton_;
    QSlider* positionSlider_;
    QLabel* timeLabel_;
    QLabel* errorLabel_;
    bool started_ = false;
};

}  // namespace lumacap
