#include "headless/RunHeadless.h"

#include "app/AppCore.h"
#include "app/ProgramOptions.h"
#include "base/DataFolder.h"
#include "headless/Console.h"
#include "headless/StdinReader.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

int RunHeadless(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("quaver");
    const ProgramOptions options = ParseProgramOptions(app.arguments());
    if (const int status = AnswerProgramOptions(options); status >= 0) return status;
    // A reader that went away must not end the program in the middle of saving.
    std::signal(SIGPIPE, SIG_IGN);

    DataFolder::SetPath(DataFolder::Resolve(options.Home));
    DataFolder::InstallDefaults();

    AppCore core;
    core.SetBindOption(options.Bind);
    TConsole console(core, [](const QByteArray& line) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    QObject::connect(&core, &AppCore::QuitRequested, &app,
                     [](int code) { QCoreApplication::exit(code); });

    TStdinReader input(0);
    QObject::connect(&input, &TStdinReader::LineRead, &console, &TConsole::HandleLine);
    QObject::connect(&input, &TStdinReader::LineTooLong, &console,
                     [&console] { console.PrintError("line too long"); });
    QObject::connect(&input, &TStdinReader::EndOfInput, &console, &TConsole::HandleEndOfInput);

    // The start-up runs inside the event loop, so that a quit during it can end the loop.
    QTimer::singleShot(0, &core, [&core] {
        core.Create();
        core.Start();
    });
    return app.exec();
}
