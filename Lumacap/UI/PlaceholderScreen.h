// What a scene shows until its screen is built: which screen it stands for.
#pragma once

#include "Lumacap/UI/BaseViewController.h"

namespace lumacap {

class PlaceholderScreen : public BaseViewController {
    Q_OBJECT

public:
    // `screenName`: what the user would see there ("Broadcast set-up"); `className`: the
    // screen class that takes its place.
    PlaceholderScreen(const QString& screenName, const QString& className, QWidget* parent = nullptr);

    [[nodiscard]] QString className() const { return className_; }

protected:
    void viewDidLoad() override;

private:
    QString screenName_;
    QString className_;
};

}  // namespace lumacap
