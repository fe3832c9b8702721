// Base of the app's plain screens. The phone's status-bar style and extended edges have no
// desktop counterpart: the content starts below the navigation bar because the bar has its own
// row in the window.
#pragma once

#include "Lumacap/UI/ViewController.h"

namespace lumacap {

class BaseViewController : public ViewController {
    Q_OBJECT

public:
    using ViewController::ViewController;
};

}  // namespace lumacap
