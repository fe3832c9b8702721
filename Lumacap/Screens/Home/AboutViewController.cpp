/*
 * Builds the about screen as a table over a fixed list of sections, topped by a header with the
 * app mark and the version. The sign-out section is the last one and is shown only while logined()
 * holds. logined() asks AccountStore once and keeps the answer, so the section count, the row
 * counts and selectRow all work on the same table for the screen's life. A selected row is
 * deselected first; selectRow then opens a service link, the feedback mailto link, or signs out.
 * Signing out clears what is stored, resets the shared service client and makes the web sign-in
 * the window's root.
 */
#include "Lumacap/Screens/Home/AboutViewController.h"

#include <QLabel>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <array>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Home/MenuCell.h"
#include "Lumacap/Screens/Home/ServiceLinks.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/TableView.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap {

namespace {

// The table as the screen shows it: section titles and row titles; the last section signs out.
struct Section {
    QString header;
    std::vector<QString> rows;
};

// A function-local static, built on the first call from the localized strings of that moment;
// every later call returns that same table.
const std::array<Section, 4>& sections() {
    static const std::array<Section, 4> table{{
        {Localized::about_section_service(),
         {Localized::about_website(), Localized::about_twitter(), Localized::about_facebook(),
          Localized::about_google_plus(), Localized::about_instagram()}},
        {Localized::about_section_feedback(), {Localized::about_feedback_mail()}},
        {Localized::about_section_legal(),
         {Localized::about_title_privacy_policy(), Localized::about_title_terms_of_service()}},
        {QString(), {Localized::about_sign_out()}},
    }};
    return table;
}

// Index of the sign-out entry in sections(). It must stay the last entry, because numberOfSections
// drops the last section when no one is signed in.
constexpr int kSignOutSection = 3;

}  // namespace

AboutViewController::AboutViewController(QWidget* parent) : BaseTableViewController(parent) {
    setObjectName(QStringLiteral("AboutViewController"));
}

// AccountStore is asked only while logined_ is empty. After the first answer, or after setLogined,
// the kept value wins even if the stored account changes later.
bool AboutViewController::logined() const {
    if (!logined_) logined_ = AccountStore::hasToken();
    return *logined_;
}

void AboutViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    QString title = Localized::about_title();
    // The user name replaces the title only when an account is stored and logined() holds; if
    // either is missing, the localized title stays.
    if (const auto account = AccountStore::getAccount(); account && logined()) {
        // A signed-in account without a user name keeps the plain title.
        if (account->username && !account->username->empty()) title = QString::fromStdString(*account->username);
    }
    setNavigationTitle(title);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("aboutHeader"));
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(16, 24, 16, 12);
    layout->setSpacing(6);
    addAppMark(layout, 72, 20);
    versionLabel_ = new QLabel(header);
    versionLabel_->setObjectName(QStringLiteral("versionLabel"));
    versionLabel_->setTextFormat(Qt::PlainText);
    versionLabel_->setAlignment(Qt::AlignCenter);
    setLook(versionLabel_, "muted");
    // Reads as, for example, "2.1 (345)": the application version, then the bundle version in
    // parentheses.
    versionLabel_->setText(Bundle::applicationVersion() + QStringLiteral(" (") + Bundle::bundleVersion() +
                           QStringLiteral(")"));
    layout->addWidget(versionLabel_);
    tableView()->setTableHeaderView(header);
    tableView()->reloadData();
}

int AboutViewController::numberOfSections() const {
    const int count = static_cast<int>(sections().size());
    // The table has 4 sections. A signed-in screen shows all 4; otherwise it shows 3, leaving out
    // the sign-out section, which is last.
    return logined() ? count : count - 1;
}

int AboutViewController::numberOfRowsInSection(int section) const {
    // A section past numberOfSections, such as section 3 when signed out, reports no rows instead
    // of the hidden section's one row.
    if (section < 0 || section >= numberOfSections()) return 0;
    return static_cast<int>(sections()[static_cast<size_t>(section)].rows.size());
}

QString AboutViewController::titleForHeaderInSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return {};
    return sections()[static_cast<size_t>(section)].header;
}

QWidget* AboutViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    // Unlike the counts above, this does not check numberOfSections; at() throws std::out_of_range
    // for an index outside the table.
    const Section& section = sections().at(static_cast<size_t>(indexPath.section));
    auto* cell = new MenuCell(section.rows.at(static_cast<size_t>(indexPath.row)));
    // Only the sign-out row is drawn as destructive: tinted, without the disclosure mark.
    if (indexPath.section == kSignOutSection) cell->setDestructive();
    return cell;
}

void AboutViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    // The action lives in selectRow, so calling selectRow directly does the same without touching
    // the table's selection.
    tableView()->deselectRowAtIndexPath(indexPath, true);
    selectRow(indexPath);
}

void AboutViewController::selectRow(const IndexPath& indexPath) {
    QString link;
    // Row indexes follow the order in sections(); for example, row 2 of section 0 is the Facebook
    // row. Reordering that table means reordering these cases too.
    switch (indexPath.section) {
    case 0:
        switch (indexPath.row) {
        case 0: link = ServiceLinks::webPage(); break;
        case 1: link = ServiceLinks::twitterPage(); break;
        case 2: link = ServiceLinks::facebookPage(); break;
        case 3: link = ServiceLinks::googlePlusPage(); break;
        case 4: link = ServiceLinks::instagramPage(); break;
        default: return;
        }
        break;
    // mail opens its own link and returns, so the tryOpenURL below never runs with an empty link.
    case 1:
        if (indexPath.row == 0) mail();
        return;
    case 2:
        if (indexPath.row == 0)
            link = ServiceLinks::webPage(QStringLiteral("/pages/privacy"));
        else if (indexPath.row == 1)
            link = ServiceLinks::webPage(QStringLiteral("/pages/terms"));
        else
            return;
        break;
    // Signs out only while logined() holds. The table hides this section when signed out, but a
    // direct selectRow call can still reach here.
    case kSignOutSection:
        if (logined()) logout();
        return;
    default: return;
    }
    // Reached only through the breaks of sections 0 and 2, each of which has set link.
    Application::tryOpenURL(link);
}

void AboutViewController::mail() {
    // The desktop has no mail composer of the app's own: the desktop's mail program gets the
    // address and the subject through a mailto link.
    const QString address = ServiceLinks::feedbackAddress();
    // With no configured address, no mail link is opened at all.
    if (address.isEmpty()) return;
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // The address goes in the path and subject=feedback in the query, giving
    // mailto:<address>?subject=feedback; FullyEncoded percent-encodes whatever needs it.
    url.setPath(address);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QStringLiteral("feedback"));
    url.setQuery(query);
    Application::tryOpenURL(url.toString(QUrl::FullyEncoded));
}

// The table calls this instance method; the work is in the static signOut, which needs no screen.
void AboutViewController::logout() { signOut(); }

void AboutViewController::signOut() {
    // Tracked before anything is cleared.
    Application::analyticsTrack(QStringLiteral("Logout"));
    // The web sign-in keeps its cookies and cache in memory, with the screen that made them;
    // the service client keeps none. What is stored goes here.
    AccountStore::clearAccount();
    // The shared service client is set up again with both values empty.
    ravo::AccountAPI::sharedInstance().setupUser(std::nullopt, std::nullopt);
    // If the window is not an AppWindow, nothing new is shown, though the account is already
    // cleared. Otherwise the sign-in replaces the whole root rather than being pushed.
    if (auto* window = qobject_cast<AppWindow*>(Application::window()))
        window->setRootViewController(Storyboard::getWebLoginViewController());
}

}  // namespace lumacap
