// main() of the Qt test programs: a private home, XDG folders and session bus for the whole
// program, the offscreen platform, a QApplication whose event loop is the main queue.
#include <gtest/gtest.h>

#include <QApplication>

#include "Platform/Desktop/QtMainQueue.h"
#include "QtTestEnvironment.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    lumacap_test::QtTestEnvironment environment;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        QApplication app(argc, argv);
        platform::installQtMainQueue();
        status = RUN_ALL_TESTS();
        platform::uninstallQtMainQueue();
    }
    return status;
}
