#include "gui/RunGui.h"

#include "app/AppCore.h"
#include "app/ProgramOptions.h"
#include "base/AppUtil.h"
#include "base/DataFolder.h"
#include "gui/MainWindow.h"
#include "gui/QuaverIcon.h"

#include <QApplication>

int RunGui(int argc, char** argv) {
    // The window must not freeze while a long list of users is freed.
    FreeSmallBlocksAtOnce();
    QApplication app(argc, argv);
    QApplication::setApplicationName("quaver");
    QApplication::setDesktopFileName("quaver");
    QApplication::setWindowIcon(QuaverIcon());
    // The window hides to the tray; dialogs closing while it is hidden must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The toolkit has taken its own options out of the arguments; what is left must be ours.
    const ProgramOptions options = ParseProgramOptions(app.arguments());
    if (const int status = AnswerProgramOptions(options); status >= 0) return status;

    DataFolder::SetPath(DataFolder::Resolve(options.Home));
    DataFolder::InstallDefaults();

    AppCore core;
    core.SetBindOption(options.Bind);
    QObject::connect(&core, &AppCore::QuitRequested, &app,
                     [](int code) { QCoreApplication::exit(code); });
    TForm1 form(core);
    if (core.Terminating()) return 0;
    form.show();
    return app.exec();
}
