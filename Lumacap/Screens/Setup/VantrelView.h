// The promotion banner of the maker's other app, Vantrel, pinned along the bottom of the window
// above every screen. A click opens the app's store page; its close button hides it for two
// hours (the time is kept in a settings suite of its own, which signing out leaves alone).
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;

namespace lumacap {

class VantrelView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSuiteName = "com.lumacap.ios.vantrel";
    static constexpr const char* kLastCloseTimeKey = "last_close_time";
    static constexpr double kHiddenAfterCloseSeconds = 7200.0;

    explicit VantrelView(QWidget* parent = nullptr);
    // A new banner with its whole content.
    static VantrelView* instance();

    // The store page, from the service configuration's store link (empty without one).
    QUrl nativeURL;

    [[nodiscard]] QToolButton* closeButton() const { return closeButton_; }

    void downloadAction();
    void closeTipsAction();

    // Seconds since 1970 by the wall clock; replaceable for tests (empty: the system clock).
    static void setClock(std::function<double()> clock);
    [[nodiscard]] static double now();
    // Whether the promoted app is installed (it handles "vantrel:" addresses); replaceable for
    // tests (empty: asks the desktop's handler registry).
    static void setInstalledCheck(std::function<bool()> check);
    [[nodiscard]] static bool isPromotedAppInstalled();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void removeFromSuperview();

    QToolButton* closeButton_;
};

}  // namespace lumacap
