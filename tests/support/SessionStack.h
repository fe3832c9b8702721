// A session screen pushed over a root screen in a window of its own, as the set-up screens push
// it. The base of the session screen's fixtures, with fakes or end to end.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QString>
#include <memory>
#include <utility>

#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"

namespace lumacap_test {

class SessionStackFixture : public ::testing::Test {
protected:
    // `rootTitle` is the root screen's title, which the pushed screen's back button shows.
    explicit SessionStackFixture(QString rootTitle = {}) : rootTitle_(std::move(rootTitle)) {}

    lumacap::BroadcastViewController* open(std::unique_ptr<lumacap::BroadcastViewController> made)
    {
        screen = made.get();
        stack = std::make_unique<lumacap::BaseNavigationController>(std::make_unique<Root>(rootTitle_));
        stack->resize(420, 720);
        stack->show();
        stack->pushViewController(std::move(made), true);
        return screen;
    }

    bool atRoot() const { return stack->viewControllers().size() == 1; }

    std::unique_ptr<lumacap::BaseNavigationController> stack;
    QPointer<lumacap::BroadcastViewController> screen;

private:
    class Root : public lumacap::BaseViewController {
    public:
        explicit Root(const QString& title)
        {
            if (!title.isEmpty())
                setNavigationTitle(title);
        }
    };
    QString rootTitle_;
};

}  // namespace lumacap_test
