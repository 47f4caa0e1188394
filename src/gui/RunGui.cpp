#include "gui/RunGui.h"

#include "app/AppCore.h"
#include "app/AppUtil.h"
#include "app/DataFolder.h"
#include "gui/MainWindow.h"
#include "gui/QuaverIcon.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int RunGui(int argc, char** argv) {
    // The window must not freeze while a long list of users is freed.
    FreeSmallBlocksAtOnce();
    QApplication app(argc, argv);
    QApplication::setApplicationName("quaver");
    QApplication::setDesktopFileName("quaver");
    QApplication::setWindowIcon(QuaverIcon());
    // The window hides to the tray; dialogs closing while it is hidden must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const ProgramOptions options = ParseProgramOptions(app.arguments());
    if (!options.Error.isEmpty()) {
        std::fprintf(stderr, "quaver: %s\n", options.Error.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, QString::fromLatin1(AppCore::ProgramName), options.Error);
        return 2;
    }

    DataFolder::SetPath(DataFolder::Resolve(options.Home));
    DataFolder::InstallDefaults();

    TForm1 form(options.Bind);
    QObject::connect(&form.Core(), &AppCore::QuitRequested, &app,
                     [](int code) { QCoreApplication::exit(code); });
    if (form.Core().Terminating()) return 0;
    form.show();
    return app.exec();
}
