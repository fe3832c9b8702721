/*
 * Lists the desktop's installed non-system apps that have both a display name and an identifier,
 * so the user can pick the game to broadcast. viewDidLoad adds the search field and a spinner
 * footer, then defers loadApps to a later event-loop turn. loadApps fills apps (every listed app)
 * and filterApps (the rows shown), then reloads the table. Typing narrows filterApps by the query.
 * Tapping marks the row and hands its LocalApp to completion 0.2 s later through
 * deliverChoiceLater.
 */
#include "Lumacap/Screens/Setup/GamesViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "Lumacap/Foundation/AppHelper.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/LoadingTableFooter.h"
#include "Lumacap/UI/ViewHelpers.h"

namespace lumacap {

namespace {

constexpr int kIconSize = 36;
constexpr qreal kIconCornerRadius = 3.0;

}  // namespace

GameCell::GameCell(QWidget* parent)
    : ChoiceCell(GamesViewController::TABLE_VIEW_IDENTIFIER, kIconSize, kIconCornerRadius, parent) {
    imageView()->setObjectName(QStringLiteral("cellImageView"));
    textLabel()->setObjectName(QStringLiteral("titleLabel"));
}

GamesViewController::GamesViewController(QWidget* parent) : BaseTableViewController(parent) {
    setObjectName(QStringLiteral("GamesViewController"));
}

void GamesViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    setNavigationTitle(Localized::broadcast_choose_game());
    addSearchControl();
    showLoading();
    scheduleLoad();
}

void GamesViewController::addSearchControl() {
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("searchHolder"));
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(12, 10, 12, 10);
    searchBar_ = new QLineEdit(holder);
    searchBar_->setObjectName(QStringLiteral("searchBar"));
    searchBar_->setPlaceholderText(Localized::games_search_placeholder());
    searchBar_->setClearButtonEnabled(true);
    searchBar_->setMinimumHeight(34);
    layout->addWidget(searchBar_);
    connect(searchBar_, &QLineEdit::textChanged, this, &GamesViewController::searchBarTextDidChange);
    connect(searchBar_, &QLineEdit::returnPressed, this, &GamesViewController::searchBarSearchButtonClicked);
    tableView()->setTableHeaderView(holder);
}

void GamesViewController::showLoading() {
    // Made once and reused while the table keeps it as footer.
    if (!loadingView_) loadingView_ = new LoadingTableFooter;
    if (BusyIndicator* spinner = loadingView_->loadingView()) {
        if (!spinner->isAnimating()) spinner->startAnimating();
        spinner->show();
    }
    // The not-found button is hidden whenever loading starts.
    if (WrappingButton* button = loadingView_->noFoundButton()) button->hide();
    tableView()->setTableFooterView(loadingView_);
}

void GamesViewController::hideLoading(bool notFound) {
    if (loadingView_)
        if (BusyIndicator* spinner = loadingView_->loadingView()) spinner->stopAnimating();
    // With notFound false the footer is simply replaced by an empty widget.
    if (!notFound) {
        // The table deletes the footer it gives up; the next showLoading makes a new one.
        tableView()->setTableFooterView(new QWidget);
        return;
    }
    // The not-found state swaps the spinner for a tip built from the current query.
    if (!loadingView_) return;
    if (BusyIndicator* spinner = loadingView_->loadingView()) spinner->hide();
    if (WrappingButton* button = loadingView_->noFoundButton()) {
        button->show();
        button->setTitle(Localized::broadcast_game_search_tip(query));
    }
}

void GamesViewController::refreshData() {
    showLoading();
    scheduleLoad();
}

void GamesViewController::scheduleLoad() {
    // A later turn of the main queue: the spinner is on screen before the desktop is asked.
    QTimer::singleShot(0, this, &GamesViewController::loadApps);
}

void GamesViewController::loadApps() {
    // A second load starts afresh rather than listing every app twice.
    apps.clear();
    const auto applications = AppHelper::installedApplications();
    // No application list reads as an empty one: the table shows no rows.
    for (const QVariant& application : applications.value_or(QVariantList())) {
        if (AppHelper::applicationType(application) == QStringLiteral("System")) continue;
        const auto label = AppHelper::displayNameForApplication(application);
        const auto bundleId = AppHelper::bundleIdentifierForApplication(application);
        // A row needs both: the name to show and the id the broadcast names.
        if (!label || label->isEmpty() || !bundleId || bundleId->isEmpty()) continue;
        // The icon may be null; cellForRowAtIndexPath substitutes the placeholder when drawing.
        apps.push_back({*label, *bundleId, AppHelper::iconImageForApplication(application)});
    }
    // The shown rows reset to the full list even if a query is still typed.
    filterApps = apps;
    tableView()->reloadData();
    hideLoading(false);
}

// One section: the section index is ignored.
int GamesViewController::numberOfRowsInSection(int /*section*/) const { return static_cast<int>(filterApps.size()); }

QWidget* GamesViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    auto* cell = new GameCell;
    // at() throws for a row outside filterApps.
    const LocalApp& app = filterApps.at(static_cast<size_t>(indexPath.row));
    cell->titleLabel()->setText(app.label);
    // An app the desktop gives no icon for shows the game placeholder.
    const QPixmap icon = app.icon.isNull() ? bundleImage(QStringLiteral("tv_game_logo"), {kIconSize, kIconSize})
                                           : QPixmap::fromImage(app.icon);
    cell->cellImageView()->setPixmap(icon);
    return cell;
}

void GamesViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    // Only a visible GameCell gets the mark; a null cell is skipped.
    if (auto* cell = qobject_cast<GameCell*>(tableView()->cellForRowAtIndexPath(indexPath)))
        cell->setAccessoryCheckmark(true);
    tableView()->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= filterApps.size()) return;
    // Copied, so the delayed delivery does not depend on filterApps, which a search can change in
    // the meantime.
    const LocalApp app = filterApps[static_cast<size_t>(indexPath.row)];
    deliverChoiceLater(this, app);
}

void GamesViewController::searchBarTextDidChange(const QString& text) {
    // The same text again does no work.
    if (text == query) return;
    query = text;
    // Any spinner or tip footer is replaced while searching.
    hideLoading(false);
    if (text.isEmpty()) {
        filterApps = apps;
    } else {
        filterApps.clear();
        for (const LocalApp& app : apps)
            if (app.label.contains(text, Qt::CaseSensitive)) filterApps.push_back(app);
    }
    tableView()->reloadData();
}

void GamesViewController::searchBarSearchButtonClicked() {
    if (searchBar_) searchBar_->clearFocus();
    // Return shows the whole list again, even though the query text stays in the field.
    filterApps = apps;
    tableView()->reloadData();
}

}  // namespace lumacap
