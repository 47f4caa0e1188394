// Every test executable runs with a Qt application object, so sockets, timers and queued calls
// work as they do in the program.
#include <gtest/gtest.h>

#ifdef QUAVER_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef QUAVER_TEST_GUI
    // CTest lists the tests by running the program outside the test environment; without a
    // display the widgets are drawn off screen instead of aborting.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    TestApp app(argc, argv);
    return RUN_ALL_TESTS();
}
