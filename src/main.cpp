// quaver: the window when there is a display, the console with --headless or without one.
#include "app/ProgramOptions.h"
#include "gui/RunGui.h"
#include "headless/RunHeadless.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool headless = false;
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const bool haveDisplay =
        std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    const bool window = !headless && haveDisplay;

    // Help, version and errors are answered before anything starts or any folder is made. Only
    // the window's toolkit may still take an option unknown here; it reads its options first.
    ProgramOptions options = ParseProgramOptions(arguments);
    if (window) RefuseConsoleOnlyOptions(&options);
    if (!(window && options.ToolkitMayTake))
        if (const int status = AnswerProgramOptions(options); status >= 0) return status;

    // Storing the web remote's password needs no window, display or not.
    if (!window || options.SetWebPassword) return RunHeadless(argc, argv);
    return RunGui(argc, argv);
}
