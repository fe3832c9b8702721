// The progress and toast overlay: covers a view (dimmed or not) with a rounded box in its centre
// holding a spinner, a custom view or nothing, and a label. It fades in and out, can hide after
// a delay, and deletes itself once hidden when asked to. Labels are plain text.
#pragma once

#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QTimer;
class QVBoxLayout;

namespace lumacap {

class BusyIndicator;

class ProgressOverlay : public QWidget {
    Q_OBJECT

public:
    enum class Mode { Indeterminate, CustomView, Text };

    // An overlay on `view`, hidden until shown.
    explicit ProgressOverlay(QWidget* view);
    // Creates an overlay on `view` and shows it.
    static ProgressOverlay* showOverlayAddedTo(QWidget* view, bool animated);

    void setMode(Mode mode);
    [[nodiscard]] Mode mode() const { return mode_; }
    void setLabelText(const QString& text);
    [[nodiscard]] QString labelText() const;
    [[nodiscard]] QLabel* label() const { return label_; }
    void setDimBackground(bool dim);
    [[nodiscard]] bool dimBackground() const { return dim_; }
    // The overlay owns the custom view (a new one deletes the old).
    void setCustomView(QWidget* view);
    [[nodiscard]] QWidget* customView() const { return customView_; }
    void setRemoveFromSuperViewOnHide(bool remove) { removeOnHide_ = remove; }

    void showAnimated(bool animated);
    void hideAnimated(bool animated);
    // Hides after `delaySeconds` (a later call replaces the earlier time).
    void hideAnimated(bool animated, double delaySeconds);
    // Shown, and not fading out.
    [[nodiscard]] bool isShown() const { return shown_; }

signals:
    // Once the overlay is hidden (after its fade); before it deletes itself.
    void wasHidden();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateMode();
    void fitLabel();
    void finishHiding();

    Mode mode_ = Mode::Indeterminate;
    bool dim_ = false;
    bool removeOnHide_ = false;
    bool shown_ = false;
    QWidget* box_;
    QVBoxLayout* boxLayout_;
    BusyIndicator* spinner_;
    QLabel* label_;
    QPointer<QWidget> customView_;
    QGraphicsOpacityEffect* opacity_;
    QPropertyAnimation* fade_;
    QTimer* hideTimer_;
};

}  // namespace lumacap
