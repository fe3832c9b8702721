// The games list: the installed apps other than the system's own, in the desktop's order, with a
// search field above that narrows them by name. A tap marks the row and, 0.2 s later, hands the
// app to the opener's completion, which applies it and pops the list.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <functional>
#include <vector>

#include "Lumacap/Screens/Setup/ChoiceCell.h"
#include "Lumacap/Screens/Setup/LocalApp.h"
#include "Lumacap/UI/BaseTableViewController.h"
#include "Lumacap/UI/LoadingTableFooter.h"

class QLabel;

namespace lumacap {

// A row: the app's icon (rounded corners) and its name.
class GameCell : public ChoiceCell {
    Q_OBJECT
public:
    explicit GameCell(QWidget* parent = nullptr);
    [[nodiscard]] QLabel* titleLabel() const { return textLabel(); }
    [[nodiscard]] QLabel* cellImageView() const { return imageView(); }
};

class GamesViewController : public BaseTableViewController {
    Q_OBJECT
public:
    static constexpr const char* TABLE_VIEW_IDENTIFIER = "game_identifier";

    explicit GamesViewController(QWidget* parent = nullptr);

    QString query;
    std::vector<LocalApp> apps;
    std::vector<LocalApp> filterApps;
    std::function<void(const LocalApp&)> completion;

    [[nodiscard]] QLineEdit* searchBar() const { return searchBar_; }
    [[nodiscard]] LoadingTableFooter* loadingView() const { return loadingView_; }

    void showLoading();
    void hideLoading(bool notFound);
    // Shows the spinner and loads the apps again, one turn later.
    void refreshData();

    void searchBarTextDidChange(const QString& text);
    void searchBarSearchButtonClicked();

    [[nodiscard]] int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;

private:
    void addSearchControl();
    void scheduleLoad();
    void loadApps();

    QPointer<QLineEdit> searchBar_;
    QPointer<LoadingTableFooter> loadingView_;
};

}  // namespace lumacap
