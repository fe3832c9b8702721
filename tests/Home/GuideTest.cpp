// The mirroring guide: the text names the receiver as it is advertised, the picture is the
// current menu's, the spinner turns only while the guide is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Home/GuideViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "ScreenTestSupport.h"

namespace {

TEST(Guide, NamesTheAdvertisedReceiverShowsTheMenuAndSpinsWhileShown) {
    lumacap::applyAppStyle(*qApp);
    lumacap::GuideViewController guide;
    guide.resize(420, 640);
    guide.show();
    lumacap_test::spinFor(20);
    const QString name = lumacap::AirManager::receiverNameFor(lumacap::AirManager::deviceName());
    EXPECT_TRUE(guide.guideDescriptionLabel()->text().contains("\u201C" + name + "\u201D"))
        << guide.guideDescriptionLabel()->text().toStdString();
    EXPECT_EQ(guide.guideDescriptionLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(guide.guideImageName(), "guide_airplay_10");
    EXPECT_FALSE(guide.guideImageView()->pixmap().isNull());
    EXPECT_TRUE(guide.loadingView()->isAnimating());
    lumacap_test::savePicture(&guide, LUMACAP_PICTURE_DIR, "guide");
    guide.hide();
    EXPECT_FALSE(guide.loadingView()->isAnimating());
}

TEST(Guide, TheDeviceNameStandsUnchanged) {
    // Format-like and non-ASCII characters in the name are text, never placeholders.
    const QString name = lumacap::AirManager::receiverNameFor(QStringLiteral("Büro 1 %1 %@ <i>"));
    EXPECT_EQ(name, QStringLiteral("Lumacap(Büro 1 %1 %@ <i>)"));
    EXPECT_TRUE(lumacap::Localized::airplay_record_guide_description(name).contains(name));
}

}  // namespace
