#include "Lumacap/Screens/Home/GuideViewController.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Home/MenuCell.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/FittingPicture.h"

namespace lumacap {

namespace {

constexpr QSize kPictureSize{280, 300};

}  // namespace

GuideViewController::GuideViewController(QWidget* parent) : ViewController(parent) {
    setObjectName(QStringLiteral("GuideViewController"));
}

void GuideViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    // In a window too small for the guide, it scrolls: the text stays whole.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("guideScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Its own sheet: the scroll bars of a scroll area inside the session screen take it only so.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    loadingView_ = new BusyIndicator(BusyIndicator::Style::Medium, this);
    loadingView_->setObjectName(QStringLiteral("loadingView"));
    layout->addWidget(loadingView_, 0, Qt::AlignHCenter);

    // The name the receiver advertises, so the text names the very entry of the phone's menu.
    const QString receiverName = AirManager::receiverNameFor(AirManager::deviceName());
    guideDescriptionLabel_ = new QLabel(this);
    guideDescriptionLabel_->setObjectName(QStringLiteral("guideDescriptionLabel"));
    guideDescriptionLabel_->setTextFormat(Qt::PlainText);
    guideDescriptionLabel_->setWordWrap(true);
    guideDescriptionLabel_->setAlignment(Qt::AlignCenter);
    guideDescriptionLabel_->setText(Localized::airplay_record_guide_description(receiverName));
    layout->addWidget(guideDescriptionLabel_);

    // A desktop cannot tell the phone's release; phones of today show the newer menu.
    imageName_ = QStringLiteral("guide_airplay_10");
    guideImageView_ = new FittingPicture(homeImage(imageName_), kPictureSize, this);
    guideImageView_->setObjectName(QStringLiteral("guideImageView"));
    layout->addWidget(guideImageView_, 1);
}

void GuideViewController::showEvent(QShowEvent* event) {
    ViewController::showEvent(event);
    if (loadingView_) loadingView_->startAnimating();
}

void GuideViewController::hideEvent(QHideEvent* event) {
    if (loadingView_) loadingView_->stopAnimating();
    ViewController::hideEvent(event);
}

}  // namespace lumacap
