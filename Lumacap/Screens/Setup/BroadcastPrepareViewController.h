// The broadcast set-up: a title, the game to show (an installed app), orientation and quality,
// then "Next step". The account must be confirmed (checked on load and whenever the app becomes
// active again; the footer spins until it is), the microphone granted, title and game given;
// then the settings are saved and the session screen is pushed with this very settings record.
// The record set-up derives from it and replaces the operations marked virtual below.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/Screens/Setup/ParameterList.h"
#include "Lumacap/Screens/Setup/StartBroadcastTableFooter.h"
#include "Lumacap/UI/BaseTableViewController.h"

namespace platform {
class UserDefaults;
}

namespace lumacap {

class BroadcastPrepareViewController : public BaseTableViewController {
    Q_OBJECT
public:
    static constexpr const char* USER_DEFAULT_KEY_BROADCAST_PARAMS = "broadcast_params";
    static constexpr const char* PLIST_KEY_QULITY = "video_qulity";
    static constexpr const char* PLIST_KEY_ORIENTATION = "video_orientation";
    const QUrl VANTREL_URL{QStringLiteral("vantrel://")};

    explicit BroadcastPrepareViewController(QWidget* parent = nullptr);
    ~BroadcastPrepareViewController() override;

    // The fixed rows' views (gone with the screen).
    QPointer<QLineEdit> titleTextField;
    QPointer<QWidget> titleCell;
    QPointer<QWidget> gameCell;
    QPointer<QLabel> gameImageView;
    QPointer<QLineEdit> gameTextField;
    QPointer<QWidget> orientationCell;
    QPointer<QLabel> orientationValueLabel;
    QPointer<QWidget> qualityCell;
    QPointer<QLabel> qualityValueLabel;
    QPointer<QWidget> transcodeCell;
    QPointer<QCheckBox> transcodeValueSwitch;

    // None until the screen loads; the session screen gets this very object.
    std::shared_ptr<BroadcastParams> broadcastParams;
    QPointer<StartBroadcastTableFooter> startBroadcastView;
    platform::UserDefaults& session;
    ParameterList paramsList;

    virtual void checkVantrelAd();
    virtual void applicationDidBecomeActive();
    virtual void checkUser();
    virtual void confirmAccountAction();
    virtual void pushAboutViewController();
    virtual void nextAction();
    virtual void chooseGame(const IndexPath& indexPath);
    virtual void chooseOrientation(const IndexPath& indexPath);
    virtual bool textFieldShouldReturn();
    [[nodiscard]] virtual qint64 transcode_default() const { return 1; }
    virtual void prepareDefaultParams();
    virtual void loadParamsList(bool isRecord);
    virtual void saveParamsChanged();
    // Opens the picker for the row `key` with `selectedValue` marked; the choice updates the
    // tapped row's value, goes to `completion`, is saved, and the picker is popped.
    void chooseParameter(const IndexPath& indexPath, const QString& key, qint64 selectedValue,
                         std::function<void(const CellItem&)> completion);

    // How the microphone is asked for (tests answer themselves); empty: the desktop's answer.
    using PermissionRequest = std::function<void(std::function<void(bool granted)>)>;
    static void setRecordPermissionRequest(PermissionRequest request);

    [[nodiscard]] int numberOfSections() const override;
    [[nodiscard]] QString titleForHeaderInSection(int section) const override;
    [[nodiscard]] int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;

public slots:
    // The footer's action: asks for the microphone, then goes on with nextAction.
    virtual void nextStep();

protected:
    void loadView() override;
    void viewDidLoad() override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;

    // The fixed rows by section; the re-encode row last in its section.
    virtual std::vector<std::vector<QWidget*>> buildRows();
    // The tapped row's value text, shown until the screen reloads.
    void showDetailText(const IndexPath& indexPath, const QString& text);
    // An orientation choice: its label, rotation and image name.
    static void setOrientation(BroadcastParams& params, const CellItem& item);
    void openPicker(const QString& title, const DataParameter& parameter, qint64 selectedValue,
                    std::function<void(const CellItem&)> onChosen);
    void storeParams(const BroadcastParams& params, const char* key);

private:
    std::vector<std::vector<QPointer<QWidget>>> rows_;
    bool checking_ = false;
    bool stepping_ = false;  // a next step is under way
};

// Puts the set-up screens, the picker and the games list into the screen factory.
void registerSetupScenes();

}  // namespace lumacap
