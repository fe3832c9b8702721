// The home menu: a broadcast and a record section, the about screen and the recordings list in
// the bar. Around it: a notice when the network goes, a refresh of the stored account with the
// service, the offer of a newer released version, and once per installation a reminder to
// follow the service.
#pragma once

#include "Lumacap/UI/BaseTableViewController.h"
#include "RavoAPI/Models.h"

namespace lumacap {

class HomeViewController : public BaseTableViewController {
    Q_OBJECT

public:
    // Set once the reminder has been shown.
    static constexpr const char* kRemindKey = "REMIND";

    explicit HomeViewController(QWidget* parent = nullptr);

    [[nodiscard]] int numberOfSections() const override { return 2; }
    [[nodiscard]] int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;

    void pushAboutViewController();
    void pushRecordVideosViewController();
    void checkVersion();
    // The update offer for a released version, shown from the main queue.
    void updateVersion(const ravo::Property& release);
    // The reminder, at most once while "REMIND" is stored.
    void crashReinstall();
    void alertRemindAction();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;
    // Builds under the app ids of the test channel show no reminder.
    [[nodiscard]] virtual bool isTestFlightVersion() const;

private:
    void push(std::unique_ptr<ViewController> screen);
};

}  // namespace lumacap
