#include "headless/RunHeadless.h"

#include "app/AppCore.h"
#include "app/ProgramOptions.h"
#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "headless/Console.h"
#include "headless/ConsoleUserInterface.h"
#include "headless/StdinReader.h"
#include "headless/TransferProgress.h"
#include "net/HangupSignal.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "web/WebPassword.h"
#include "web/WebRemote.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

void PrintLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintError(const QString& text) {
    std::fprintf(stderr, "quaver: %s\n", text.toLocal8Bit().constData());
}

// quaver --set-web-password: one line from standard input becomes the stored hash.
int SetWebPassword() {
    std::string line;
    if (!std::getline(std::cin, line)) line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const QString password = QString::fromUtf8(line.data(), qsizetype(line.size()));
    if (password.isEmpty()) {
        PrintError("the web remote password may not be empty");
        return 1;
    }
    const QString file = DataFolder::FilePath("Quaver.ini");
    TIniFile settings(file);
    if (!WebPassword::Store(settings, password)) {
        PrintError("cannot store the web remote password in " + file);
        return 1;
    }
    std::fprintf(stderr, "web remote password stored in %s\n", file.toLocal8Bit().constData());
    return 0;
}

// The web remote's address: --web wins over the setting WebRemote (empty: no web remote).
bool WebAddress(const ProgramOptions& options, const TIniFile& settings, WebRemoteOptions* web,
                bool* wanted) {
    QString text = options.Web;
    if (text.isEmpty()) text = settings.ReadString("Options", "WebRemote", QString()).trimmed();
    *wanted = !text.isEmpty();
    if (!*wanted && (!options.WebTlsCert.isEmpty() || !options.WebTlsKey.isEmpty())) {
        PrintError("--web-tls-cert and --web-tls-key need a web remote (--web or WebRemote)");
        return false;
    }
    if (!*wanted) return true;
    QString error;
    if (!ParseWebAddress(text, &web->Address, &web->Port, &error)) {
        PrintError("the web remote " + error);
        return false;
    }
    // The TLS files: the options win over the settings, whose relative paths are the data
    // folder's (where Quaver.ini is).
    const auto file = [&settings](const QString& option, const char* key) {
        if (!option.isEmpty()) return QFileInfo(option).absoluteFilePath();
        const QString set = settings.ReadString("Options", key, QString()).trimmed();
        if (set.isEmpty()) return QString();
        return QFileInfo(QDir(DataFolder::Path()), set).absoluteFilePath();
    };
    web->TlsCert = file(options.WebTlsCert, "WebRemoteCert");
    web->TlsKey = file(options.WebTlsKey, "WebRemoteKey");
    return true;
}

} // namespace

int RunHeadless(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("quaver");
    const ProgramOptions options = ParseProgramOptions(app.arguments());
    if (const int status = AnswerProgramOptions(options); status >= 0) return status;
    // A reader that went away must not end the program in the middle of saving.
    std::signal(SIGPIPE, SIG_IGN);

    DataFolder::SetPath(DataFolder::Resolve(options.Home));
    if (options.SetWebPassword) return SetWebPassword();
    DataFolder::InstallDefaults();

    AppCore core;
    core.SetBindOption(options.Bind);
    // Declared before the console, whose event writer reaches it, and reset before it goes.
    std::unique_ptr<WebRemote> web;
    // What the console prints outside a command is an event: for stdout and every browser.
    TConsole console(core, [&web](const QByteArray& line) {
        PrintLine(line);
        if (web) web->BroadcastLine(line);
    });
    QObject::connect(&core, &AppCore::QuitRequested, &app,
                     [](int code) { QCoreApplication::exit(code); });

    WebRemoteOptions webOptions;
    webOptions.SettingsFile = DataFolder::FilePath("Quaver.ini");
    webOptions.SessionsFile = DataFolder::FilePath("WebSessions.dat");
    bool wantWeb = false;
    if (!WebAddress(options, TIniFile(webOptions.SettingsFile), &webOptions, &wantWeb)) return 1;
    if (wantWeb) {
        QString error;
        const QString password = EnsureWebPassword(webOptions.SettingsFile, &error);
        if (!error.isEmpty()) {
            PrintError(error);
            return 1;
        }
        if (!password.isEmpty())
            std::fprintf(stderr, "web remote password: %s\n", password.toLocal8Bit().constData());
        WebConsoleLink link;
        link.Run = [&console](const QStringList& fields, const WebConsoleLink::Writer& answer) {
            console.HandleLine(TConsole::JoinFields(fields), answer);
        };
        link.Split = &TConsole::SplitFields;
        link.SaveFolder = [&console] { return console.Ui().SaveFolder(); };
        web = std::make_unique<WebRemote>(std::move(link), webOptions);
        // Nothing starts half: without its web remote the program does not run at all.
        if (!web->Start(&error)) {
            PrintError("web remote: " + error);
            return 1;
        }
        QString where = webOptions.Address.toString();
        if (webOptions.Address.protocol() == QAbstractSocket::IPv6Protocol)
            where = '[' + where + ']';
        where += ':' + QString::number(web->Port());
        std::fprintf(stderr, "web remote on %s://%s/\n", web->IsTls() ? "https" : "http",
                     where.toLocal8Bit().constData());
    }
    // A renewal tool replaces the certificate and sends SIGHUP: new connections get the new
    // pair, open ones (the pages' event sockets) stay as they are.
    std::unique_ptr<HangupSignal> hangup;
    if (web && web->IsTls()) {
        hangup = std::make_unique<HangupSignal>();
        QObject::connect(hangup.get(), &HangupSignal::Received, &app, [&web] {
            QString error;
            if (!web) return;
            if (web->ReloadCertificate(&error))
                std::fprintf(stderr, "web remote: certificate read again\n");
            else
                PrintError("web remote: certificate not renewed, the old one stays: " + error);
        });
    }
    // The browsers' progress bars move with the Downloads and Uploads lists; stdout is not told.
    std::unique_ptr<TTransferProgress> progress;
    if (web) {
        progress = std::make_unique<TTransferProgress>([&web](const QStringList& fields) {
            if (web) web->BroadcastLine(TConsole::JoinFields(fields));
        });
        QObject::connect(&core, &AppCore::Ready, progress.get(), [&core, &progress] {
            const TransferService& transfers = core.Transfers();
            progress->Watch(transfers.Downloads() ? transfers.Downloads()->Model() : nullptr,
                            transfers.UploadServer() ? transfers.UploadServer()->Model() : nullptr);
        });
    }

    // A command typed on stdin is answered on stdout only.
    TStdinReader input(0);
    QObject::connect(&input, &TStdinReader::LineRead, &console,
                     [&console](const QByteArray& line) { console.HandleLine(line, PrintLine); });
    QObject::connect(&input, &TStdinReader::LineTooLong, &console, [] {
        PrintLine(TConsole::JoinFields({"error", "line too long"}));
    });
    QObject::connect(&input, &TStdinReader::EndOfInput, &console, &TConsole::HandleEndOfInput);

    // The start-up runs inside the event loop, so that a quit during it can end the loop.
    QTimer::singleShot(0, &core, [&core] {
        core.Create();
        core.Start();
    });
    const int status = app.exec();
    hangup.reset();
    web.reset();
    return status;
}
