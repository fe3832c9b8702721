/*
 * Runs the home menu as a two-section table with one row each, plus bar buttons for the about
 * screen and the recordings. Loading connects the network watch and, when a token is stored, asks
 * the service for the user. A confirmed user is saved, and only then is the released version
 * checked, which can lead to the update alert posted on the main queue. Each appearance runs
 * crashReinstall, which shows the follow reminder once and records that in user defaults. Every
 * asynchronous callback holds a QPointer and stops if the screen is gone.
 */
#include "Lumacap/Screens/Home/HomeViewController.h"

#include <QIcon>
#include <QPointer>
#include <QToolButton>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ReachabilityWatch.h"
#include "Lumacap/Screens/Home/MenuCell.h"
#include "Lumacap/Screens/Home/ServiceLinks.h"
#include "Lumacap/Screens/Home/VersionCompare.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/TableView.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/UserDefaults.h"
#include "RavoAPI/AccountAPI.h"
#include "RavoAPI/PropertyAPI.h"

namespace lumacap {

HomeViewController::HomeViewController(QWidget* parent) : BaseTableViewController(parent) {
    setObjectName(QStringLiteral("HomeViewController"));
}

void HomeViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    setNavigationTitle(Localized::product_name());

    QToolButton* about =
        makeBarButton(QStringLiteral("aboutButton"), QStringLiteral("about"), Localized::about_title());
    connect(about, &QToolButton::clicked, this, &HomeViewController::pushAboutViewController);
    setLeftBarItem(about);
    QToolButton* recordings = makeBarButton(QStringLiteral("recordVideosButton"), QStringLiteral("record_videos"),
                                            Localized::recordings_title());
    connect(recordings, &QToolButton::clicked, this, &HomeViewController::pushRecordVideosViewController);
    setRightBarItem(recordings);

    // Heard while this screen exists, beside the other screens that listen; only the one in
    // view alerts, so a lost network shows one alert.
    ReachabilityWatch& network = ReachabilityWatch::shared();
    // The lambda has this screen as its context object, so Qt drops the connection when the screen
    // is destroyed.
    connect(&network, &ReachabilityWatch::statusChanged, this, [this](ravo::ReachabilityStatus status) {
        if (status == ravo::ReachabilityStatus::NotReachable && isVisible()) alert(this, Localized::no_network());
    });
    network.start();

    QPointer<HomeViewController> self(this);

    // Without a token, neither the account check nor the version check runs. A failed check has an
    // empty handler, so the stored account stays as it was.
    if (AccountStore::hasToken()) {
        ravo::AccountAPI::sharedInstance().check(
            [self](const ravo::User& user) {
                if (!self) return;
                // The stored account is replaced by the user the service returned; the version
                // check runs only after such a confirmed account.
                AccountStore::saveAccount(std::make_shared<ravo::User>(user));
                self->checkVersion();
            },
            [](const std::optional<ravo::RavoError>&) {});
    }
    tableView()->reloadData();
}

void HomeViewController::viewWillAppear(bool animated) {
    BaseTableViewController::viewWillAppear(animated);
    crashReinstall();
}

// Sections 0 and 1 have one row each; any other index has none.
int HomeViewController::numberOfRowsInSection(int section) const { return section < 2 ? 1 : 0; }

QWidget* HomeViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    // Section 0 is the broadcast row; every other section gets the record row.
    if (indexPath.section == 0)
        return new MenuCell(Localized::broadcast_title(), Localized::home_broadcast_subtitle(),
                            homeImage(QStringLiteral("home_broadcast")));
    return new MenuCell(Localized::record_title(), Localized::home_record_subtitle(),
                        homeImage(QStringLiteral("home_record")));
}

void HomeViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    tableView()->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.section == 0) {
        // Without an account the sign-in comes first; the screen itself goes on the stack (a
        // stack is not pushed into another), and a confirmed sign-in makes the set-up the root.
        push(AccountStore::hasToken() ? Storyboard::getBroadcastParamViewController()
                                      : Storyboard::instantiate(Scene::WebLogin));
    } else if (indexPath.section == 1) {
        push(Storyboard::getRecordParamViewController());
    }
}

void HomeViewController::push(std::unique_ptr<ViewController> screen) {
    // Without a navigation controller the screen is not shown: the unique_ptr goes out of scope
    // and destroys it.
    if (BaseNavigationController* navigation = navigationController())
        navigation->pushViewController(std::move(screen), true);
}

void HomeViewController::pushAboutViewController() { push(Storyboard::getAboutViewController()); }

void HomeViewController::pushRecordVideosViewController() { push(Storyboard::getRecordingsViewController()); }

void HomeViewController::checkVersion() {
    QPointer<HomeViewController> self(this);
    ravo::PropertyAPI::sharedInstance().properties(
        [self](const ravo::Property& release) {
            // A missing or empty value means there is no known release, so nothing is offered.
            if (!release.value || release.value->empty()) return;
            const QString released = QString::fromStdString(*release.value);
            // The offer is made only when compareVersions ranks the running version below the
            // released one, and only if the screen still exists. A failed request gets an empty
            // handler, so nothing is shown.
            if (compareVersions(Bundle::applicationVersion(), released) < 0 && self) self->updateVersion(release);
        },
        {});
}

void HomeViewController::updateVersion(const ravo::Property& release) {
    QPointer<HomeViewController> self(this);
    // A release without a value gives an empty message rather than throwing.
    const QString released = QString::fromStdString(release.value.value_or(std::string()));
    // The alert is built on the main queue whatever thread the reply came on. The QPointer is
    // checked again there, because the screen can close in between.
    platform::MainQueue::post([self, released] {
        if (!self) return;
        AlertController::present(self, Localized::dialog_version_update_title(), released,
                                 {{Localized::dialog_button_download(), AlertAction::Style::Default,
                                   [](const AlertAction&) { Application::tryOpenURL(ServiceLinks::downloadPage()); }},
                                  {Localized::dialog_button_later(), AlertAction::Style::Cancel, {}}});
    });
}

bool HomeViewController::isTestFlightVersion() const { return Application::isTestFlightVersion(); }

void HomeViewController::crashReinstall() {
    // Builds for the test channel skip the reminder entirely and never store the flag.
    if (isTestFlightVersion()) return;
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
    // Once REMIND is stored as true, the reminder never shows again on this installation.
    if (defaults.boolForKey(QString::fromLatin1(kRemindKey))) return;
    alertRemindAction();
    // The flag is written as soon as the alert is presented, not when it is answered, so quitting
    // with the alert still open counts as shown; synchronize then writes it out.
    defaults.setObject(true, QString::fromLatin1(kRemindKey));
    defaults.synchronize();
}

void HomeViewController::alertRemindAction() {
    // The social apps' own address schemes have no desktop handler: their web pages stand in.
    const auto open = [](QString address) {
        // Each handler owns its address by value, so it stays valid after this method returns.
        return [address = std::move(address)](const AlertAction&) { Application::tryOpenURL(address); };
    };
    // OK is the cancel action; each of the other three opens one service page: Snapchat, Instagram
    // or Twitter.
    AlertController::present(
        this, Localized::dialog_crash_remind(), QString(),
        {{Localized::dialog_button_ok(), AlertAction::Style::Cancel, {}},
         {Localized::dialog_crash_remind_follow_snapchat(), AlertAction::Style::Default,
          open(ServiceLinks::snapchatPage())},
         {Localized::dialog_crash_remind_follow_instagram(), AlertAction::Style::Default,
          open(ServiceLinks::instagramPage())},
         {Localized::dialog_crash_remind_follow(), AlertAction::Style::Default, open(ServiceLinks::twitterPage())}});
}

}  // namespace lumacap
