/*
 * Builds the banner row of logo, title, text and close button, and handles the two ways it leaves.
 * A click anywhere opens nativeURL, read from the service configuration at construction. The close
 * button stores the current time in the banner's own settings suite. Both then hide the banner and
 * delete it later. now() and isPromotedAppInstalled() use process-wide replaceable functions,
 * falling back to the system clock and to an xdg-mime query.
 */
#include "Lumacap/Screens/Setup/VantrelView.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStyleOption>
#include <QToolButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/BundleResources.h"
#include "Platform/Desktop/UserDefaults.h"

namespace lumacap {

namespace {

constexpr int kHeight = 64;
constexpr int kLogoSize = 40;
constexpr int kHandlerQueryMs = 2000;

// Function-local statics hold the replacements, so every banner and every caller in the process
// shares one clock and one check.
std::function<double()>& clockSlot() {
    static std::function<double()> clock;
    return clock;
}

std::function<bool()>& installedSlot() {
    static std::function<bool()> check;
    return check;
}

// The desktop's answer to "which application opens vantrel: addresses?"; none or no answer in
// time counts as not installed.
bool desktopHandlesVantrelScheme() {
    // Runs `xdg-mime query default x-scheme-handler/vantrel` and blocks the caller for up to
    // kHandlerQueryMs, 2000 ms.
    QProcess query;
    query.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/vantrel")});
    if (!query.waitForFinished(kHandlerQueryMs)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    // Counts as installed only when the tool exits normally with code 0 and prints a non-blank
    // handler. A tool that fails to start makes waitForFinished return false and counts as not
    // installed.
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

VantrelView::VantrelView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("VantrelView"));
    // Without a configuration the URL stays empty, and downloadAction then opens nothing.
    if (const auto& configuration = serviceConfiguration()) nativeURL = QUrl(configuration->storeLink);
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 8, 8);
    layout->setSpacing(12);
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("vantrelLogo"));
    logo->setPixmap(bundleImage(QStringLiteral("vantrel_logo"), {kLogoSize, kLogoSize}));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(Localized::banner_title(), this);
    title->setObjectName(QStringLiteral("vantrelTitle"));
    auto* text = new QLabel(Localized::banner_text(), this);
    text->setObjectName(QStringLiteral("vantrelText"));
    texts->addWidget(title);
    texts->addWidget(text);
    closeButton_ = new QToolButton(this);
    closeButton_->setObjectName(QStringLiteral("closeButton"));
    closeButton_->setIcon(QIcon(bundleImage(QStringLiteral("close"), {16, 16})));
    closeButton_->setIconSize({16, 16});
    closeButton_->setFixedSize(32, 32);
    closeButton_->setToolTip(Localized::dialog_button_close());
    connect(closeButton_, &QToolButton::clicked, this, &VantrelView::closeTipsAction);
    layout->addWidget(logo);
    layout->addLayout(texts, 1);
    layout->addWidget(closeButton_, 0, Qt::AlignTop);
}

VantrelView* VantrelView::instance() { return new VantrelView; }

void VantrelView::paintEvent(QPaintEvent*) {
    // Style sheets reach a plain widget's background only through its style.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void VantrelView::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left-button release still inside the banner counts, so a press dragged off the banner
    // does nothing; other releases go to QWidget.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        downloadAction();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void VantrelView::downloadAction() {
    // Whether the page opened is not examined: the banner goes either way.
    if (nativeURL.isValid()) Application::tryOpenURL(nativeURL.toString());
    removeFromSuperview();
}

void VantrelView::closeTipsAction() {
    platform::UserDefaults* suite = platform::UserDefaults::suite(QString::fromLatin1(kSuiteName));
    // Without a suite the close is ignored and the banner stays shown.
    if (!suite) return;
    // Stores now(), which is in seconds like kHiddenAfterCloseSeconds; synchronize writes it
    // before the banner is removed.
    suite->setObject(now(), QString::fromLatin1(kLastCloseTimeKey));
    suite->synchronize();
    removeFromSuperview();
}

void VantrelView::removeFromSuperview() {
    hide();
    // Deletion is deferred because this runs inside the button's click or the mouse event, which
    // still use the widget.
    deleteLater();
}

void VantrelView::setClock(std::function<double()> clock) { clockSlot() = std::move(clock); }

double VantrelView::now() {
    if (clockSlot()) return clockSlot()();
    // Milliseconds are divided by 1000 with the fraction kept: 1500 ms becomes 1.5.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void VantrelView::setInstalledCheck(std::function<bool()> check) { installedSlot() = std::move(check); }

bool VantrelView::isPromotedAppInstalled() {
    return installedSlot() ? installedSlot()() : desktopHandlesVantrelScheme();
}

}  // namespace lumacap
