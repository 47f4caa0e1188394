#pragma once
// The command line of quaver: --home, --bind, --headless, --web, --set-web-password, --help and
// --version.
#include <QHostAddress>
#include <QString>
#include <QStringList>

struct ProgramOptions {
    QString Home;                // --home DIR: the data folder
    QString Bind;                // --bind ADDR: the one local address every socket uses
    bool Headless = false;       // --headless: the console instead of the window
    QString Web;                 // --web ADDR:PORT or PORT: the web remote's address (console only)
    QString WebTlsCert;          // --web-tls-cert FILE: the web remote's PEM certificate chain
    QString WebTlsKey;           // --web-tls-key FILE: its PEM private key
    bool SetWebPassword = false; // --set-web-password: store a new web remote password and end
    bool Help = false;           // --help: print the options and end
    bool Version = false;        // --version: print the program's name and version and end
    // Set when an option is unknown or malformed, or an argument is not an option: the program
    // does not start.
    QString Error;
    // The error is an unknown option in the single-dash form of the window toolkit's own options
    // (-style, -platform, ...): the window may still take it, the console does not.
    bool ToolkitMayTake = false;
};

// Reads the options from left to right. The first of --help, --version or an error ends the
// reading, so "--help --bogus" prints the help and "--bogus --help" is an error.
ProgramOptions ParseProgramOptions(const QStringList& arguments);

// The window takes no web remote: --web or its TLS files with it are an error (the console is what
// it drives).
void RefuseConsoleOnlyOptions(ProgramOptions* options);

// "ADDR:PORT", "[IPv6]:PORT" or a bare "PORT" (address 127.0.0.1): the web remote's address.
// Port 0 picks a free one. False with a reason when the text is neither.
bool ParseWebAddress(const QString& text, QHostAddress* address, quint16* port, QString* error);

// The text --help prints.
QString ProgramUsage();

// "Orlo's Quaver 4.0", what --version prints.
QString ProgramVersionLine();

// Does what --help, --version or an error asks for: prints the help or the version on stdout
// (status 0), or the error with a hint on stderr (status 2). -1 when the program is to start.
int AnswerProgramOptions(const ProgramOptions& options);
