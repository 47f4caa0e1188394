// quaver: the window when there is a display, the console with --headless or without one.
#include "gui/RunGui.h"
#include "headless/RunHeadless.h"

#include <cstring>
#include <cstdlib>

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    const bool haveDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                             std::getenv("QT_QPA_PLATFORM");
    if (headless || !haveDisplay) return RunHeadless(argc, argv);
    return RunGui(argc, argv);
}
