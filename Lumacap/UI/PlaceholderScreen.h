// What a scene shows until its screen is built: which screen it stands for.
#pragma once

#include <memory>

#include "Lumacap/Foundation/BroadcastParams.h"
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

// The session screen's stand-in: it holds the session's kind and settings as the screen does.
class PlaceholderSessionScreen : public PlaceholderScreen {
    Q_OBJECT

public:
    using PlaceholderScreen::PlaceholderScreen;

    ParameterType type = ParameterType::record;
    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
};

}  // namespace lumacap
