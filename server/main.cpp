// quaver-directory [--listen ADDR:PORT] [--data DIR] [--www DIR] [--music DIR] [--expire SECONDS]
//                  [--redis redis://HOST:PORT[/DB]] [--log-stderr]
//                  [--tls-listen ADDR:PORT --tls-cert FILE --tls-key FILE]
//                  [--proxy-protocol CIDR[,CIDR...]]
#include "DirectoryServer.h"
#include "ProxyProtocol.h"
#include "RedisDirectoryStore.h"
#include "net/HangupSignal.h"

#include "base/DataFolder.h"
#include "base/ProgramInfo.h"
#include "base/ServiceLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

namespace {

// "ADDR:PORT", "[V6ADDR]:PORT" or a bare PORT.
bool ParseListen(const QString& text, QHostAddress* address, quint16* port) {
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    // The last colon splits host from port, so "[::1]:8040" gives host "[::1]", whose brackets are
    // stripped below, and port 8040.
    const int colon = text.lastIndexOf(':');
    if (colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const uint value = portText.toUInt(&ok);
    if (!ok || value > 65535) return false;
    QHostAddress parsed;
    // Only a literal IPv4 or IPv6 address is accepted; the outputs are written only once both
    // parts have parsed.
    if (!parsed.setAddress(host)) return false;
    *address = parsed;
    *port = quint16(value);
    return true;
}

// The web folder served without --www: the one installed beside the program
// (PREFIX/share/quaver-directory/www), else the source tree's.
QString DefaultWwwDir() {
    // applicationDirPath is the executable's folder, PREFIX/bin when installed, so "/.." reaches
    // PREFIX/share.
    const QString installed =
        QCoreApplication::applicationDirPath() + "/../share/quaver-directory/www";
    if (QFileInfo(installed).isDir()) return QDir(installed).absolutePath();
    // The fallback is returned without checking that the folder exists.
    return DataFolder::ShippedDataDir() + "/www";
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a socket whose peer has closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // AppDataLocation, the default data folder used further down, is derived from this name, so it
    // must be set first.
    QCoreApplication::setApplicationName(QStringLiteral("quaver-directory"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ProgramInfo::Version));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Quaver network's directory server and small web server: logins and the user list,\n"
        "the static files of the www folder, and a web catalogue of the MP3 files of the music\n"
        "folder (result pages at /mp3board/search?search=QUERY, songs at /music/NAME, the\n"
        "\"Buy\" page at /evenbetterbin/nph-cdcat08.cgi)."));
    parser.addHelpOption();
    parser.addVersionOption();
    // With its default value, "listen" always has text for ParseListen; isSet still tells whether
    // the user gave it.
    parser.addOption({"listen",
                      "Address and port to listen on for plain HTTP (port 0 picks one; by "
                      "default 127.0.0.1:8040 unless --tls-listen is given).",
                      "ADDR:PORT", "127.0.0.1:8040"});
    parser.addOption({"tls-listen",
                      "Address and port to listen on for HTTPS, beside the plain port when "
                      "--listen is given too, else instead of it.",
                      "ADDR:PORT"});
    parser.addOption({"tls-cert",
                      "PEM certificate of the TLS port, followed by its chain; read again on "
                      "SIGHUP.",
                      "FILE"});
    parser.addOption(
        {"tls-key", "PEM private key of the TLS certificate; read again on SIGHUP.", "FILE"});
    parser.addOption({"data", "Folder of the user database and the error log.", "DIR"});
    parser.addOption({"www", "Folder of the static web files.", "DIR"});
    parser.addOption({"music",
                      "Folder of the catalogue's MP3 files (default: the music folder of "
                      "the www folder).",
                      "DIR"});
    // The default of 300 seconds applies when the option is absent; it is validated below.
    parser.addOption(
        {"expire", "Seconds after which a silent user goes offline.", "SECONDS", "300"});
    // A value of 0 passes the check below.
    parser.addOption({"reach-checks",
                      "Reachability checks (/cgi-bin/reach) taken per minute from one address.",
                      "COUNT", "4"});
    parser.addOption({"redis",
                      "Keep the users online and the registered nicks in this Redis, shared "
                      "with every other process given the same URL, instead of in memory and "
                      "the data folder.",
                      "redis://HOST:PORT[/DB]"});
    parser.addOption({"proxy-protocol",
                      "Connections from these networks (load balancers) begin with a PROXY "
                      "protocol header, version 1 or 2, whose client address then stands for "
                      "theirs; one without a valid header is closed.",
                      "CIDR[,CIDR...]"});
    parser.addOption({"log-stderr", "Write error lines to standard error (a service manager's "
                                    "journal) instead of ErrorLog.txt in the data folder."});
    // An unknown option, a missing value or a stray argument ends the program with status 2,
    // as a bad value does; --help and --version are answered by process().
    if (!parser.parse(app.arguments()) || !parser.positionalArguments().isEmpty()) {
        // errorText is empty when parsing succeeded but stray arguments remain; the first of them
        // is named instead.
        QString error = parser.errorText();
        if (error.isEmpty())
            error = "unexpected argument \"" + parser.positionalArguments().first() + "\"";
        // The trailing period is dropped so the hint in parentheses can follow.
        if (error.endsWith('.')) error.chop(1);
        std::fprintf(stderr, "quaver-directory: %s (try quaver-directory --help)\n",
                     qPrintable(error));
        return 2;
    }
    // Parsing has already succeeded here, so process only answers --help and --version, ending the
    // program for them.
    parser.process(app);

    DirectoryServerOptions options;
    if (!ParseListen(parser.value("listen"), &options.address, &options.port)) {
        std::fprintf(stderr, "quaver-directory: bad --listen value\n");
        return 2;
    }
    // Any one of the three TLS options requires the other two: --tls-cert alone ends with status
    // 2.
    if (parser.isSet("tls-listen") || parser.isSet("tls-cert") || parser.isSet("tls-key")) {
        if (!parser.isSet("tls-listen") || !parser.isSet("tls-cert") || !parser.isSet("tls-key")) {
            std::fprintf(stderr, "quaver-directory: --tls-listen, --tls-cert and --tls-key go "
                                 "together\n");
            return 2;
        }
        if (!ParseListen(parser.value("tls-listen"), &options.tlsAddress, &options.tlsPort)) {
            std::fprintf(stderr, "quaver-directory: bad --tls-listen value\n");
            return 2;
        }
        // The paths are made absolute now, so a later SIGHUP reload reads the same files.
        options.tlsCertFile = QDir(parser.value("tls-cert")).absolutePath();
        options.tlsKeyFile = QDir(parser.value("tls-key")).absolutePath();
        // Plain HTTP stays on beside HTTPS only when --listen was typed; its default value alone
        // does not count.
        options.listenPlain = parser.isSet("listen");
    }
    if (parser.isSet("proxy-protocol") &&
        !ProxyProtocol::ParseSources(parser.value("proxy-protocol"), &options.proxySources)) {
        std::fprintf(stderr, "quaver-directory: bad --proxy-protocol value\n");
        return 2;
    }
    bool ok = false;
    // Text that is not a number, or a value below 1 such as "0", is refused.
    options.expireSeconds = parser.value("expire").toInt(&ok);
    if (!ok || options.expireSeconds < 1) {
        std::fprintf(stderr, "quaver-directory: bad --expire value\n");
        return 2;
    }
    // Negative counts are refused; zero is accepted.
    const int reachChecks = parser.value("reach-checks").toInt(&ok);
    if (!ok || reachChecks < 0) {
        std::fprintf(stderr, "quaver-directory: bad --reach-checks value\n");
        return 2;
    }
    if (parser.isSet("redis")) {
        options.redisUrl = parser.value("redis");
        RedisDirectoryStore::Endpoint endpoint;
        // The endpoint is parsed only to check the URL; the text itself is what goes into the
        // options.
        if (!RedisDirectoryStore::ParseUrl(options.redisUrl, &endpoint)) {
            std::fprintf(stderr,
                         "quaver-directory: bad --redis value (redis://HOST[:PORT][/DB])\n");
            return 2;
        }
    }
    options.dataDir = parser.isSet("data")
                          ? QDir(parser.value("data")).absolutePath()
                          : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    options.wwwDir =
        parser.isSet("www") ? QDir(parser.value("www")).absolutePath() : DefaultWwwDir();
    // The default music folder is taken from the www folder as already resolved, given or default.
    options.musicDir = parser.isSet("music") ? QDir(parser.value("music")).absolutePath()
                                             : options.wwwDir + "/music";
    // The data folder is set before the server starts, so errors from Start reach ErrorLog.txt
    // unless --log-stderr redirects them.
    DataFolder::SetPath(options.dataDir); // the error log goes there
    if (parser.isSet("log-stderr")) SetErrorLogToStandardError(true);

    DirectoryServer server(options);
    // The reachability limit is set after construction and before Start.
    server.Reach().Settings().checksPerMinute = reachChecks;
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "quaver-directory: %s\n", qPrintable(error));
        // Nothing to serve without the shared store: a supervisor may start it again later.
        return server.StoreUnreachable() ? 2 : 1;
    }
    if (options.listenPlain) {
        std::printf("listening\t%s\t%u\n", qPrintable(server.Address().toString()),
                    unsigned(server.Port()));
    }
    if (server.TlsPort() != 0) {
        std::printf("listening-tls\t%s\t%u\n", qPrintable(options.tlsAddress.toString()),
                    unsigned(server.TlsPort()));
    }
    // stdout is flushed because the event loop that follows runs until the program ends.
    std::fflush(stdout);
    // A renewal tool replaces the certificate files and sends SIGHUP: new connections get the
    // new pair, open ones keep theirs; a pair that fails to load leaves the old one in use.
    HangupSignal hangup;
    // The server is the connection's context, so the handler goes when the server does.
    QObject::connect(&hangup, &HangupSignal::Received, &server, [&server] {
        // Without a TLS port there is no certificate to reload, so the signal is ignored.
        if (server.TlsPort() == 0) return;
        QString reason;
        if (server.ReloadCertificate(&reason)) {
            std::printf("certificate-reloaded\n");
        } else {
            std::fprintf(stderr, "quaver-directory: certificate not reloaded: %s\n",
                         qPrintable(reason));
        }
        // Flushed so that "certificate-reloaded" shows at once to whatever reads standard output.
        std::fflush(stdout);
    });
    // The event loop's exit code becomes the process status.
    return app.exec();
}
