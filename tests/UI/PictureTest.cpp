// Renders the shell's pieces to PNG files under the build folder, so that a person can look at
// them, and checks that each holds a drawing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseTableViewController.h"
#include "Lumacap/UI/Colors.h"
#include "Lumacap/UI/LoadingTableFooter.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ToastUtils.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "QtTestPictures.h"
#include "UiTestSupport.h"

namespace {

using lumacap_test::savePicture;
using lumacap_test::spinFor;
using lumacap_test::waitUntil;

// Three fixed rows and a footer whose spinner is started on load, so the picture shows rows,
// footer text and spinner together.
class ListScreen : public lumacap::BaseTableViewController {
public:
    ListScreen() { setNavigationTitle("Recordings"); }
    int numberOfRowsInSection(int) const override { return 3; }
    QWidget* cellForRowAtIndexPath(const lumacap::IndexPath& indexPath) override {
        // Row numbers are shown from 1.
        auto* label = new QLabel(QStringLiteral("Recording %1").arg(indexPath.row + 1));
        label->setStyleSheet("padding: 14px;");
        return label;
    }

protected:
    void viewDidLoad() override {
        auto* footer = new lumacap::LoadingTableFooter;
        footer->noFoundButton()->setTitle("No found \"space game\" , help us add it to Lumacap?");
        footer->loadingView()->startAnimating();
        tableView()->setTableFooterView(footer);
    }
};

// One window is reused throughout. Each step changes what it shows and then spins briefly before
// saving, so layout and animations have run.
TEST(Pictures, ShellScreensOverlaysAndAlert) {
    lumacap::applyAppStyle(*qApp);
    lumacap::AppWindow window;
    window.setRootViewController(lumacap::Storyboard::getWebLoginViewController());
    window.show();
    spinFor(50);
    savePicture(&window, LUMACAP_PICTURE_DIR, "first-screen-web-sign-in");

    window.setRootViewController(lumacap::Storyboard::getBroadcastParamViewController());
    spinFor(50);
    savePicture(&window, LUMACAP_PICTURE_DIR, "first-screen-broadcast-set-up");

    // Pushed animated onto the broadcast set-up stack; the 50 ms spin lets the push finish before
    // the picture is taken.
    window.rootViewController()->pushViewController(std::make_unique<ListScreen>(), true);
    spinFor(50);
    savePicture(&window, LUMACAP_PICTURE_DIR, "table-with-loading-footer");

    QWidget* top = window.rootViewController()->topViewController();
    lumacap::showWait(top, lumacap::RavoRed());
    spinFor(300);
    savePicture(&window, LUMACAP_PICTURE_DIR, "wait-spinner");
    // The spinner is removed before the next picture, so only the overlay appears in it.
    lumacap::hideWait(top);

    // A 60-second time keeps the overlay from expiring during the 400 ms spin, and it is deleted
    // explicitly afterwards.
    QPointer<lumacap::ProgressOverlay> loading = lumacap::ToastUtils::showTimedLoading(top, "Connecting", 60, true);
    spinFor(400);
    savePicture(&window, LUMACAP_PICTURE_DIR, "timed-loading-dimmed");
    delete loading.data();

    lumacap::ToastUtils::showTextToast(window.rootViewController(), "Make sure your network connect", false, 60);
    spinFor(400);
    savePicture(&window, LUMACAP_PICTURE_DIR, "text-toast");

    lumacap::alert(top, "Record interrupt");
    QMessageBox* box = nullptr;
    // Waits for the alert's box to exist and be visible, then saves the box alone and not the
    // window.
    ASSERT_TRUE(waitUntil([&] { return (box = top->findChild<QMessageBox*>()) && box->isVisible(); }));
    spinFor(50);
    savePicture(box, LUMACAP_PICTURE_DIR, "alert");
}

}  // namespace
