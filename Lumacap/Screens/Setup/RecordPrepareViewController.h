// The record set-up: an optional title (the file's name; the date when empty), orientation and
// resolution, then "Next step" to the session screen in the record kind. No account is needed;
// the right bar button opens the recordings list.
#pragma once

#include "Lumacap/Screens/Setup/BroadcastPrepareViewController.h"

namespace lumacap {

class RecordPrepareViewController : public BroadcastPrepareViewController {
    Q_OBJECT
public:
    static constexpr const char* USER_DEFAULT_KEY_RECORD_PARAMS = "record_params";
    static constexpr const char* PLIST_KEY_RESOLUTION = "video_resolution";

    explicit RecordPrepareViewController(QWidget* parent = nullptr);

    QPointer<QWidget> resolutionCell;
    QPointer<QLabel> resolutionValueLabel;
    // Made when the screen loads; the session screen gets this very object.
    std::shared_ptr<BroadcastParams> recordParams;

    void checkUser() override;
    void pushRecordVideosViewController();
    void prepareDefaultParams() override;
    void chooseOrientation(const IndexPath& indexPath) override;
    void saveParamsChanged() override;
    void nextAction() override;
    // The recording's name in `folder` for `title` (freeRecordingName); empty when none fits.
    [[nodiscard]] QString correctFilename(const QString& folder, const QString& title, int idx) const;

protected:
    void viewDidLoad() override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;
    std::vector<std::vector<QWidget*>> buildRows() override;
};

}  // namespace lumacap
