// The about screen: who is signed in, the app's version, the service's web and social pages,
// feedback by mail, and signing out (which forgets everything the app stored and goes back to
// the web sign-in).
#pragma once

#include <optional>

#include "Lumacap/UI/BaseTableViewController.h"

class QLabel;

namespace lumacap {

class AboutViewController : public BaseTableViewController {
    Q_OBJECT

public:
    explicit AboutViewController(QWidget* parent = nullptr);

    [[nodiscard]] QLabel* versionLabel() const { return versionLabel_; }
    // Whether an account with a token is stored, as first asked; kept for the screen's life.
    [[nodiscard]] bool logined() const;
    void setLogined(bool logined) { logined_ = logined; }

    [[nodiscard]] int numberOfSections() const override;
    [[nodiscard]] int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;
    [[nodiscard]] QString titleForHeaderInSection(int section) const override;

    // What a row does; rows and sections past the table's do nothing.
    void selectRow(const IndexPath& indexPath);
    void mail();
    void logout();
    // What signing out does: forgets what the app stored and shows the web sign-in.
    static void signOut();

protected:
    void viewDidLoad() override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;

private:
    QLabel* versionLabel_ = nullptr;
    mutable std::optional<bool> logined_;
};

}  // namespace lumacap
