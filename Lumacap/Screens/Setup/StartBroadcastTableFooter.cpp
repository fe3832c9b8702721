/*
 * Builds the footer's button and spinner in one grid cell, and sends a tap by name to a widget
 * above the footer. showLoading and hideLoading switch between the spinner and the button.
 * hideLoading restores buttonText, which initView stores. startBroadcast reads delegate, set by
 * setDelegate, and synchronously calls the first ancestor whose meta-object has that method with
 * no arguments.
 */
#include "Lumacap/Screens/Setup/StartBroadcastTableFooter.h"

#include <QGridLayout>
#include <QMetaMethod>

namespace lumacap {

namespace {

constexpr int kButtonHeight = 44;

// The widget that answers `action`: `from` itself or the nearest ancestor whose class has a
// method of that name taking no arguments.
QWidget* responderFor(QWidget* from, const QByteArray& action) {
    // The meta-object lookup wants a full signature: for the action "next" it searches "next()",
    // so a method with that name that takes arguments is never matched.
    const QByteArray signature = action + "()";
    for (QWidget* widget = from; widget; widget = widget->parentWidget())
        if (widget->metaObject()->indexOfMethod(signature.constData()) >= 0) return widget;
    return nullptr;
}

}  // namespace

StartBroadcastTableFooter::StartBroadcastTableFooter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("StartBroadcastTableFooter"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(24, 28, 24, 20);

    broadcastButton_ = new QPushButton(this);
    broadcastButton_->setObjectName(QStringLiteral("broadcastButton"));
    broadcastButton_->setFixedHeight(kButtonHeight);
    broadcastButton_->setCursor(Qt::PointingHandCursor);
    // A capsule: the radius is half the height the button has now and does not follow it (its
    // colours are the app's style sheet's).
    broadcastButton_->setStyleSheet(
        QStringLiteral("QPushButton { border-radius: %1px; }").arg(broadcastButton_->height() / 2));
    connect(broadcastButton_, &QPushButton::clicked, this, &StartBroadcastTableFooter::startBroadcast);

    loadingView_ = new BusyIndicator(BusyIndicator::Style::Medium, this);
    loadingView_->setObjectName(QStringLiteral("loadingView"));
    loadingView_->hide();

    // Both widgets share cell (0,0), so the spinner sits centred on top of the button rather than
    // beside it.
    layout->addWidget(broadcastButton_, 0, 0);
    layout->addWidget(loadingView_, 0, 0, Qt::AlignCenter);
}

void StartBroadcastTableFooter::initView(const QString& text) {
    // Kept so hideLoading can put the title back after showLoading clears it.
    buttonText = text;
    if (broadcastButton_) broadcastButton_->setText(text);
}

void StartBroadcastTableFooter::setDelegate(const QByteArray& action) { delegate = action; }

void StartBroadcastTableFooter::startBroadcast() {
    if (!delegate) return;
    // The search begins at the parent, so the footer's own methods are never candidates; with no
    // responder, or no parent, the tap does nothing.
    if (QWidget* responder = responderFor(parentWidget(), *delegate))
        QMetaObject::invokeMethod(responder, delegate->constData(), Qt::DirectConnection);
}

void StartBroadcastTableFooter::showLoading() {
    if (loadingView_) {
        loadingView_->startAnimating();
        loadingView_->show();
        loadingView_->raise();
    }
    if (broadcastButton_) {
        broadcastButton_->setText(QString());
        broadcastButton_->setEnabled(false);
    }
}

void StartBroadcastTableFooter::hideLoading() {
    if (loadingView_) {
        loadingView_->stopAnimating();
        loadingView_->hide();
    }
    if (broadcastButton_) {
        broadcastButton_->setText(buttonText);
        broadcastButton_->setEnabled(true);
    }
}

}  // namespace lumacap
