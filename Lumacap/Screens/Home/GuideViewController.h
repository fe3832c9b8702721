// The mirroring guide: how to mirror the phone to this receiver, naming it as the phone's
// mirroring menu lists it, with a picture of that menu and a spinner while it is shown.
#pragma once

#include "Lumacap/UI/ViewController.h"

class QLabel;

namespace lumacap {

class BusyIndicator;

class GuideViewController : public ViewController {
    Q_OBJECT

public:
    explicit GuideViewController(QWidget* parent = nullptr);

    [[nodiscard]] BusyIndicator* loadingView() const { return loadingView_; }
    [[nodiscard]] QLabel* guideDescriptionLabel() const { return guideDescriptionLabel_; }
    [[nodiscard]] QLabel* guideImageView() const { return guideImageView_; }
    // The picture shown: "guide_airplay_10" (the menu of current phone releases).
    [[nodiscard]] QString guideImageName() const { return imageName_; }

protected:
    void viewDidLoad() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    BusyIndicator* loadingView_ = nullptr;
    QLabel* guideDescriptionLabel_ = nullptr;
    QLabel* guideImageView_ = nullptr;
    QString imageName_;
};

}  // namespace lumacap
