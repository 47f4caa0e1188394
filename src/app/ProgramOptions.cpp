/*
 * Turns the command line into a ProgramOptions and answers the options that end the program at
 * once. ParseProgramOptions walks the arguments and stops at the first error, help or version.
 * RefuseConsoleOnlyOptions adds an error for the web options, and AnswerProgramOptions prints
 * help, version or the error and returns the exit code, or -1 to go on.
 */
#include "app/ProgramOptions.h"
#include "base/ProgramInfo.h"

#include "app/AppCore.h"

#include <QHostAddress>

#include <cstdio>

namespace {

// A value that may be given as "--name value" or "--name=value".
bool TakeValue(const QStringList& args, int* i, const QString& name, QString* value,
               QString* error) {
    const QString& arg = args[*i];
    // Returns true whenever the option is recognised, even when its value is missing, so the
    // caller stops trying other names and sees the error.
    if (arg == name) {
        if (*i + 1 >= args.size()) {
            *error = name + " needs a value";
            return true;
        }
        *value = args[++*i];
        return true;
    }
    // "--home=" gives an empty value, which the caller checks; "--homex" matches neither form.
    if (arg.startsWith(name + "=")) {
        *value = arg.mid(name.size() + 1);
        return true;
    }
    return false;
}

} // namespace

ProgramOptions ParseProgramOptions(const QStringList& arguments) {
    ProgramOptions o;
    // Index 0 is the program's name. The loop ends at the first error, so later arguments are not
    // looked at.
    for (int i = 1; i < arguments.size() && o.Error.isEmpty(); ++i) {
        const QString& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            // Help and version stop the scan at once, so "--help --bogus" still prints help, while
            // "--bogus --help" ends with the error before help is seen.
            o.Help = true;
            break;
        }
        if (arg == "--version" || arg == "-v") {
            o.Version = true;
            break;
        }
        if (arg == "--headless") {
            o.Headless = true;
            continue;
        }
        if (arg == "--set-web-password") {
            o.SetWebPassword = true;
            continue;
        }
        QString value;
        if (TakeValue(arguments, &i, "--home", &value, &o.Error)) {
            // Both "--home=" and "--home" followed by an empty argument are refused.
            if (o.Error.isEmpty() && value.isEmpty()) o.Error = "--home needs a folder";
            o.Home = value;
        } else if (TakeValue(arguments, &i, "--bind", &value, &o.Error)) {
            // A typo here must not quietly bind to every address instead of the one asked for.
            if (o.Error.isEmpty() && QHostAddress(value).isNull())
                o.Error = "--bind needs an IP address, not \"" + value + "\"";
            o.Bind = value;
        } else if (TakeValue(arguments, &i, "--web", &value, &o.Error)) {
            QHostAddress address;
            quint16 port = 0;
            QString why;
            if (o.Error.isEmpty() && !ParseWebAddress(value, &address, &port, &why))
                o.Error = "--web " + why;
            o.Web = value;
        } else if (TakeValue(arguments, &i, "--web-tls-cert", &value, &o.Error)) {
            if (o.Error.isEmpty() && value.isEmpty()) o.Error = "--web-tls-cert needs a file";
            o.WebTlsCert = value;
        } else if (TakeValue(arguments, &i, "--web-tls-key", &value, &o.Error)) {
            if (o.Error.isEmpty() && value.isEmpty()) o.Error = "--web-tls-key needs a file";
            o.WebTlsKey = value;
        } else if (arg.startsWith('-') && arg.size() > 1) {
            o.Error = "unknown option " + arg;
            // A single-dash option such as -style is marked as one the toolkit may take; an
            // unknown double-dash option is not.
            o.ToolkitMayTake = !arg.startsWith("--");
        } else {
            // A lone "-" or any bare word is an unexpected argument.
            o.Error = "unexpected argument \"" + arg + "\"";
        }
    }
    return o;
}

void RefuseConsoleOnlyOptions(ProgramOptions* o) {
    // An earlier error is kept as it is.
    if (!o->Error.isEmpty()) return;
    if (!o->Web.isEmpty())
        o->Error = "--web needs --headless";
    else if (!o->WebTlsCert.isEmpty())
        o->Error = "--web-tls-cert needs --headless";
    else if (!o->WebTlsKey.isEmpty())
        o->Error = "--web-tls-key needs --headless";
    else
        return;
    // These errors name known options, so they are never left for the toolkit.
    o->ToolkitMayTake = false;
}

bool ParseWebAddress(const QString& text, QHostAddress* address, quint16* port, QString* error) {
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    // The bracketed form is for IPv6: "[::1]:8080" gives host ::1 and port 8080; brackets without
    // "]:" are refused.
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0) {
            *error = "needs [ADDRESS]:PORT, not \"" + text + "\"";
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(':'); colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
    }
    // Only decimal digits pass, so signs, blanks or an empty port are refused before toUInt, which
    // also fails on numbers too long for its type.
    bool ok = !portText.isEmpty();
    for (const QChar c : portText)
        ok = ok && c >= '0' && c <= '9';
    const uint number = ok ? portText.toUInt(&ok) : 0;
    if (!ok || number > 65535) {
        *error = "needs a port number, not \"" + text + "\"";
        return false;
    }
    // "localhost" is refused, as is a scoped address such as "fe80::1%eth0".
    const QHostAddress parsed(host);
    // A host name would be looked up anew by every browser: only an address says where to listen.
    if (parsed.isNull() || host.contains('%')) {
        *error = "needs an IP address, not \"" + host + "\"";
        return false;
    }
    *address = parsed;
    *port = quint16(number);
    return true;
}

QString ProgramUsage() {
    return QStringLiteral(
        "Usage: quaver [--headless] [--home DIR] [--bind ADDR]\n"
        "       quaver --headless --web ADDR:PORT [--web-tls-cert FILE --web-tls-key FILE]\n"
        "              [--home DIR] [--bind ADDR]\n"
        "       quaver --set-web-password [--home DIR]\n"
        "\n"
        "The client of the Quaver network: a window, or with --headless (or without a display)\n"
        "a console that reads one command per line on standard input.\n"
        "\n"
        "Options:\n"
        "  --home DIR     the data folder (created when missing); default $QUAVER_HOME,\n"
        "                 else $XDG_DATA_HOME/quaver (~/.local/share/quaver)\n"
        "  --bind ADDR    bind every socket to the local IP address ADDR (wins over the\n"
        "                 setting BindAddress)\n"
        "  --headless     run the console instead of the window\n"
        "  --web ADDR:PORT, --web PORT\n"
        "                 with --headless: serve the web remote on that address (PORT\n"
        "                 alone: 127.0.0.1); wins over the setting WebRemote\n"
        "  --web-tls-cert FILE, --web-tls-key FILE\n"
        "                 serve the web remote over HTTPS with this PEM certificate\n"
        "                 chain and private key (re-read on SIGHUP); win over the\n"
        "                 settings WebRemoteCert and WebRemoteKey\n"
        "  --set-web-password\n"
        "                 read a new web remote password from standard input, store\n"
        "                 its salted hash and exit\n"
        "  -h, --help     print this help and exit\n"
        "  -v, --version  print the version and exit\n"
        "\n"
        "The window also takes the Qt toolkit's own options (-style, -platform, ...).\n"
        "The console's commands, the data folder and the settings: man quaver\n");
}

QString ProgramVersionLine() {
    // The name and the version, separated by one space.
    return QString::fromLatin1(ProgramInfo::Name) + ' ' + QString::fromLatin1(ProgramInfo::Version);
}

int AnswerProgramOptions(const ProgramOptions& options) {
    // Help comes before version and version before the error; exit code 0 after help or version, 2
    // after an error, -1 when the program should go on.
    if (options.Help) {
        std::fputs(ProgramUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.Version) {
        std::fprintf(stdout, "%s\n", ProgramVersionLine().toLocal8Bit().constData());
        return 0;
    }
    if (!options.Error.isEmpty()) {
        std::fprintf(stderr, "quaver: %s (try quaver --help)\n",
                     options.Error.toLocal8Bit().constData());
        return 2;
    }
    return -1;
}
