/*
 * Shows a heading, a reason, an optional offer line and a column of buttons inside a scroll area,
 * in place of the web sign-in page. The constructor builds the labels and an empty button layout
 * once. Each tell call rewrites the texts and rebuilds the buttons. tellNoService and
 * tellPageNotLoaded choose the texts and add the buttons from withoutAccount, which push other
 * screens onto the given screen's navigation stack.
 */
#include "Lumacap/Screens/Account/SignInNotice.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <utility>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

SignInNotice::SignInNotice(ViewController* screen, QWidget* parent) : QScrollArea(parent), screen_(screen) {
    setObjectName(QStringLiteral("signInNotice"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("signInNoticeContent"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(12);
    // Stretch 1 above and 2 below places the content a little above the middle when there is spare
    // height.
    column->addStretch(1);
    addAppMark(column, 72, 0);
    column->addSpacing(8);
    title_ = addLabel(column, "noticeTitle", "heading");
    text_ = addLabel(column, "noticeText", "secondary");
    // The file's path can be copied from the text.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    offer_ = addLabel(column, "noticeOffer", "muted");
    column->addSpacing(8);
    buttons_ = new QVBoxLayout;
    buttons_->setSpacing(8);
    column->addLayout(buttons_);
    column->addStretch(2);
    setWidget(content_);
    content_->setAutoFillBackground(false);  // setWidget turned it on: the screen's colour shows
}

void SignInNotice::tellNoService() {
    tell(Localized::no_service_title(), serviceConfigurationProblem(), Localized::no_service_offer(), withoutAccount());
}

void SignInNotice::tellPageNotLoaded(const QString& reason, std::function<void()> tryAgain) {
    // The try-again action goes first, so tell gives it the filled look and it leads the offered
    // buttons.
    std::vector<Action> actions{{"tryAgainButton", Localized::sign_in_try_again(), std::move(tryAgain)}};
    for (Action& action : withoutAccount()) actions.push_back(std::move(action));
    tell(Localized::sign_in_page_failed(), reason, Localized::sign_in_page_failed_offer(), std::move(actions));
}

std::vector<SignInNotice::Action> SignInNotice::withoutAccount() const {
    // The actions outlive this call, so the screen is held weakly: once it is deleted, or has no
    // navigation controller, a click does nothing.
    QPointer<ViewController> screen(screen_);
    // Takes a factory and returns a closure that builds the screen only when its button is
    // clicked, so each click pushes a new instance.
    const auto push = [screen](std::unique_ptr<ViewController> (*make)()) {
        return [screen, make] {
            if (BaseNavigationController* navigation = screen ? screen->navigationController() : nullptr)
                navigation->pushViewController(make(), true);
        };
    };
    return {{"recordButton", Localized::record_title(), push(&Storyboard::getRecordParamViewController)},
            {"recordingsButton", Localized::recordings_title(), push(&Storyboard::getRecordingsViewController)},
            {"guideButton", Localized::scene_guide(), push(&Storyboard::getGuideViewController)}};
}

void SignInNotice::tell(const QString& title, const QString& text, const QString& offer, std::vector<Action> actions) {
    title_->setText(title);
    text_->setText(text);
    offer_->setText(offer);
    offer_->setVisible(!offer.isEmpty());
    // Empties the button layout before refilling it, so repeated tells never pile up buttons;
    // deleting a null widget does nothing.
    while (QLayoutItem* item = buttons_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    bool first = true;
    for (Action& action : actions) {
        auto* button = new QPushButton(action.title, content_);
        button->setObjectName(QString::fromLatin1(action.objectName));
        button->setMinimumHeight(44);
        // std::exchange hands back true only on the first pass, so exactly one button, the first,
        // gets the filled look.
        if (std::exchange(first, false)) setLook(button, "filled");
        // With the notice as context, the action's connection ends when the notice is destroyed.
        connect(button, &QPushButton::clicked, this, std::move(action.run));
        buttons_->addWidget(button);
        button->show();  // now, not at the next turn of the loop, when the notice is showing already
    }
    // Scrolls back to the top so a new heading is in view.
    verticalScrollBar()->setValue(0);
}

QLabel* SignInNotice::addLabel(QVBoxLayout* column, const char* objectName, const char* look) {
    auto* label = new QLabel(content_);
    label->setObjectName(QString::fromLatin1(objectName));
    // Plain text, so a reason from the engine or the service is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    setLook(label, look);
    column->addWidget(label);
    return label;
}

}  // namespace lumacap
