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
    // Windows of tests never appear on a screen; this also lets CTest list the tests, which it
    // does without the test environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    TestApp app(argc, argv);
    return RUN_ALL_TESTS();
}
