// main() of the Qt test programs: a private home, XDG folders and session bus for the whole
// program, the offscreen platform, a QApplication whose event loop is the main queue, and the
// app's style sheet on every top-level widget, as the app's window has it, so screens made
// without the window show the app's colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "Lumacap/UI/AppStyle.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "QtTestEnvironment.h"

namespace {

// Gives a top-level widget without a style sheet of its own the app's, when it is first polished.
class AppStyleSheetForTopLevels : public QObject {
protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Polish)
            return false;
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget && !widget->parentWidget() && widget->styleSheet().isEmpty())
            widget->setStyleSheet(lumacap::appStyleSheet());
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    lumacap_test::QtTestEnvironment environment;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        QApplication app(argc, argv);
        AppStyleSheetForTopLevels styleSheet;
        app.installEventFilter(&styleSheet);
        platform::installQtMainQueue();
        status = RUN_ALL_TESTS();
        platform::uninstallQtMainQueue();
    }
    return status;
}
