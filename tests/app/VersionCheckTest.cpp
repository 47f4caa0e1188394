/*
 * Tests the check for new releases, which fetches a text file over HTTP and, for each line of the
 * form "version TAB notes TAB address", asks a Yes/No question and hands the address to the
 * browser on Yes. A local TVersionServer gives one canned answer and records each request line.
 * ShellFake is installed as the shell user interface and records the prompts and the opened
 * addresses. RunCheck drives one check to its end by waiting until the client's QPointer turns
 * null. Further tests cover how a line is split, how the address and proxy come from the settings,
 * fetching through a proxy, an owner destroyed mid-request, and the check made at program start.
 */
#include "app/VersionCheck.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "net/HttpCli.h"
#include "net/NetTestTools.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Carriage return, used to build the exact prompt text that Prompt expects.
const QChar CR(13);

// A web server with one canned answer for every request; it remembers the request lines.
class TVersionServer : public QObject {
public:
    // Port 0 lets the system pick a free port, which Base and Port then report. Each socket's data
    // goes to Serve, and a socket deletes itself once it disconnects.
    TVersionServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the loop drains
            // them all.
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString Base() const { return QString("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    quint16 Port() const { return m_server.serverPort(); }

    // A complete 200 answer whose Content-Length and "Connection: close" tell the client exactly
    // where the body ends.
    static QByteArray Ok(const QByteArray& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    // Default answer: a 200 with an empty body.
    QByteArray answer = Ok("");
    bool stall = false; // read the request, never answer
    // The first line of each complete request, in order of arrival, for example "GET
    // /quaverver.txt HTTP/1.1".
    QList<QByteArray> requestLines;

private:
    // A request can arrive over several readyRead signals, so bytes gather per socket until the
    // blank line that ends the headers. Only then is the request recorded and, unless stall is
    // set, answered and the connection closed.
    void Serve(QTcpSocket* s) {
        QByteArray& pending = m_pending[s];
        pending += s->readAll();
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        requestLines.append(pending.left(pending.indexOf("\r\n")));
        // Emptied so that a further request on the same socket is parsed from its own start.
        pending.clear();
        if (stall) return;
        s->write(answer);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    // Bytes received so far on each socket that do not yet hold a whole request header.
    QMap<QTcpSocket*, QByteArray> m_pending;
};

// The front end for the prompts and for the browser, for one test.
class ShellFake : public FakeUserInterface {
public:
    // Installs itself as the shell interface for its lifetime, and the destructor resets it so no
    // later test reaches a destroyed object.
    ShellFake() { SetShellUserInterface(this); }
    ~ShellFake() override { SetShellUserInterface(nullptr); }

    // The versions of the prompts shown, taken from their texts.
    QStringList PromptedVersions() const {
        // The second argument of each AskYesNo call holds the prompt text. The text between the
        // first '(' and the next ')' is the version, so "A new version (4.1) of ..." gives "4.1".
        QStringList out;
        for (const Call& c : calls)
            if (c.kind == "AskYesNo") out << c.args.value(1).section('(', 1).section(')', 0, 0);
        return out;
    }
};

// Runs one check and waits until its client is gone.
void RunCheck(const TVersionSource& source, UserInterface* ui) {
    // The owner lives until the function returns. The UI getter lambda hands the check the given
    // interface.
    QObject owner;
    QPointer<THttpCli> http = CheckNewVersions(&owner, source, [ui] { return ui; });
    // ASSERT in a void helper returns at once, so the wait below is skipped when no client was
    // made.
    ASSERT_FALSE(http.isNull());
    // The client frees itself once its answer is handled; the owner is still alive here.
    EXPECT_TRUE(WaitUntil([&] { return http.isNull(); }, 10000));
}

// Builds the expected prompt exactly: the version in parentheses, two CRs, the notes, two CRs,
// then the question.
QString Prompt(const QString& version, const QString& notes) {
    return "A new version (" + version + ") of Orlo's Quaver has been released. " + CR + CR +
           notes + CR + CR + "Download it Now?";
}

} // namespace

TEST(VersionCheck, AnnouncementsFromTheWebServer) {
    QByteArray manyLines;
    QStringList firstOfMany;
    // Thirty lines announce 5.0 to 5.29. Only the first MaxVersionPrompts of them are expected to
    // be asked about, and nothing is expected to be opened.
    for (int i = 0; i < 30; ++i) {
        manyLines += "5." + QByteArray::number(i) + "\tn\thttp://dl.example/" +
                     QByteArray::number(i) + "\r\n";
        if (i < MaxVersionPrompts) firstOfMany << "5." + QString::number(i);
    }
    QByteArray hugeFile;
    // Lines of 31 bytes are added until the body is just past MaxVersionFileSize. An answer of
    // that size must give no prompt at all.
    while (hugeFile.size() <= MaxVersionFileSize)
        hugeFile += "4.1\tnotes\thttp://dl.example/x\r\n";

    struct Case {
        const char* name;
        QByteArray answer;
        QList<bool> answers;      // Yes/No, in prompt order
        QStringList prompted;     // versions asked about, in order
        QStringList opened;       // addresses handed to the browser
        bool unreachable = false; // nobody listens at the address
    };
    // The cases imply these rules. A line for 4.0 is silent while 3.9 and 4.1 prompt. A non-200
    // status, a body shorter than its Content-Length, an oversized body, and an address that is
    // not an http or https web address all give no prompt. Prompts follow file order, and each Yes
    // opens the address of its own line.
    const Case cases[] = {
        {"same version is silent",
         TVersionServer::Ok("4.0\tnotes\thttp://dl.example/4.0\r\n"),
         {true},
         {},
         {}},
        {"an older version prompts too",
         TVersionServer::Ok("3.9\tnotes\thttp://dl.example/39\r\n"),
         {true},
         {"3.9"},
         {"http://dl.example/39"}},
        {"two lines give two prompts in file order",
         TVersionServer::Ok("4.1\tfirst\thttp://dl.example/a\r\n4.0\tours\thttp://dl.example/b\r\n"
                            "4.2\tsecond\thttp://dl.example/c\r\n"),
         {false, true},
         {"4.1", "4.2"},
         {"http://dl.example/c"}},
        {"No opens nothing",
         TVersionServer::Ok("4.1\tn\thttp://dl.example/a\r\n"),
         {false},
         {"4.1"},
         {}},
        {"empty file", TVersionServer::Ok(""), {true}, {}, {}},
        {"error answer",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
         "4.1\tn\thttp://dl.example/a\r\n",
         {true},
         {},
         {}},
        {"nobody listening", {}, {true}, {}, {}, true},
        {"answer cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n"
         "4.1\tn\thttp://dl.example/abc",
         {true},
         {},
         {}},
        {"answer past the size cap", TVersionServer::Ok(hugeFile), {true}, {}, {}},
        {"last line without a line end keeps its last character",
         TVersionServer::Ok("4.1\tn\thttp://dl.example/new.exe"),
         {true},
         {"4.1"},
         {"http://dl.example/new.exe"}},
        {"LF line ends and blank lines",
         TVersionServer::Ok("\n4.1\tn\thttp://dl.example/a\n\n4.2\tn\thttp://dl.example/b\n\n"),
         {true, true},
         {"4.1", "4.2"},
         {"http://dl.example/a", "http://dl.example/b"}},
        {"a line without TABs announces nothing", TVersionServer::Ok("4.1\r\n"), {true}, {}, {}},
        {"one TAB: no notes, the rest is the address",
         TVersionServer::Ok("4.1\thttp://dl.example/a\r\n"),
         {true},
         {"4.1"},
         {"http://dl.example/a"}},
        {"one TAB: notes but no address",
         TVersionServer::Ok("4.1\tnotes only\r\n"),
         {true},
         {},
         {}},
        {"an address that is not a web address",
         TVersionServer::Ok("4.1\tn\tC:\\Windows\\calc.exe\r\n4.2\tn\tfile:///etc/passwd\r\n"),
         {true},
         {},
         {}},
        {"a flood of announcements stops after the cap",
         TVersionServer::Ok(manyLines),
         {},
         firstOfMany,
         {}},
    };
    // Each case gets a fresh data folder, server and interface, so no recorded call carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataFolder data;
        TVersionServer server;
        server.answer = c.answer;
        ShellFake ui;
        ui.yesNoAnswers = c.answers;
        TVersionSource source;
        // FreePort gives a port nobody listens on, so the connection fails.
        source.URL = c.unreachable ? QString("http://127.0.0.1:%1/quaverver.txt").arg(FreePort())
                                   : server.Base() + "/quaverver.txt";
        RunCheck(source, &ui);
        // A reached server must see exactly one plain GET for the file's path.
        if (!c.unreachable) {
            ASSERT_EQ(server.requestLines.size(), 1);
            EXPECT_EQ(server.requestLines[0], "GET /quaverver.txt HTTP/1.1");
        }
        EXPECT_EQ(ui.PromptedVersions(), c.prompted);
        EXPECT_EQ(ui.Urls(), c.opened);
    }
}

// Note texts are taken as UTF-8 where they are valid UTF-8, and otherwise as Windows-1252. Here
// the single byte E9 must come out as é.
TEST(VersionCheck, PromptIsAnInformationBoxWithTheNotes) {
    TempDataFolder data;
    TVersionServer server;
    // The notes of an older release may be Windows-1252 rather than UTF-8.
    server.answer = TVersionServer::Ok("3.9\tFixes f\xc3\xbcr Umlaute\thttp://dl.example/39\r\n"
                                       "4.5\tCaf\xe9 edition\thttps://dl.example/45\r\n");
    ShellFake ui;
    // The braces fill URL, Proxy and ProxyPort in that order; the empty proxy means a direct
    // fetch.
    RunCheck({server.Base() + "/quaverver.txt", {}, {}}, &ui);
    // Both lines prompt, and each prompt is an AskYesNo titled "Information" with the Information
    // icon.
    ASSERT_EQ(ui.calls.size(), 2);
    for (const auto& call : ui.calls) {
        EXPECT_EQ(call.kind, "AskYesNo");
        EXPECT_EQ(call.args.value(0), "Information");
        EXPECT_EQ(call.icon, UserInterface::Icon::Information);
    }
    EXPECT_EQ(ui.calls[0].args.value(1),
              Prompt("3.9", QString::fromUtf8("Fixes f\xc3\xbcr Umlaute")));
    EXPECT_EQ(ui.calls[1].args.value(1), Prompt("4.5", QString::fromUtf8("Caf\xc3\xa9 edition")));
}

// The first TAB ends the version, the second ends the notes, and everything after it, later TABs
// included, is the address. With one TAB the part after it is the address and the notes are empty.
// With no TAB the whole line is the address and the version is empty.
TEST(VersionCheck, LineSplitsAtTheFirstTwoTabs) {
    struct Case {
        QByteArray line, version, text, address;
    };
    const Case cases[] = {
        {"4.0\tnotes\thttp://dl.example/", "4.0", "notes", "http://dl.example/"},
        {"4.1\tnotes\thttp://dl.example/?a\tb", "4.1", "notes", "http://dl.example/?a\tb"},
        {"4.1\t\t", "4.1", "", ""},
        {"4.1\tnotes", "4.1", "", "notes"},
        {"4.1", "", "", "4.1"},
        {"", "", "", ""},
        {"\t\thttp://dl.example/", "", "", "http://dl.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const TProgramInfo info = ExtactProgramInfo(c.line);
        EXPECT_EQ(info.Version, c.version);
        EXPECT_EQ(info.Text, c.text);
        EXPECT_EQ(info.Address, c.address);
        EXPECT_TRUE(info.Name.isEmpty());
        EXPECT_TRUE(info.Extra.isEmpty());
    }
}

TEST(VersionCheck, AddressAndProxyComeFromTheSettings) {
    struct Case {
        const char* name;
        QByteArray ini;
        QString url, proxy, proxyPort;
    };
    const QString dir = "http://127.0.0.1:8040";
    const Case cases[] = {
        {"defaults: the directory server, direct", "", dir + "/quaverver.txt", "", ""},
        {"a web server of its own", "[Options]\r\nWebServer=https://maker.example/\r\n",
         "https://maker.example/quaverver.txt", "", ""},
        {"a host without scheme", "[Options]\r\nWebServer=maker.example:8080\r\n",
         "http://maker.example:8080/quaverver.txt", "", ""},
        {"an empty web server", "[Options]\r\nWebServer=\r\n", dir + "/quaverver.txt", "", ""},
        {"proxy off", "[Options]\r\nUseProxy=False\r\nProxyServer=px\r\nProxyPort=3128\r\n",
         dir + "/quaverver.txt", "", ""},
        {"proxy absent", "[Options]\r\nProxyServer=px\r\nProxyPort=3128\r\n",
         dir + "/quaverver.txt", "", ""},
        {"proxy on", "[Options]\r\nUseProxy=True\r\nProxyServer=px\r\nProxyPort=3128\r\n",
         dir + "/quaverver.txt", "px", "3128"},
        {"anything but False is on",
         "[Options]\r\nUseProxy=false\r\nProxyServer=px\r\nProxyPort=3128\r\n",
         dir + "/quaverver.txt", "px", "3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const TIniFile ini(folder.Write("Quaver.ini", c.ini));
        const TVersionSource source = VersionSource(ini, dir + "/");
        EXPECT_EQ(source.URL, c.url);
        EXPECT_EQ(source.Proxy, c.proxy);
        EXPECT_EQ(source.ProxyPort, c.proxyPort);
    }
}

// The target host cannot resolve, so an answer can only come from the proxy. The proxy must
// receive the full address in its request line.
TEST(VersionCheck, FetchesThroughTheProxy) {
    TempDataFolder data;
    TVersionServer proxy;
    proxy.answer = TVersionServer::Ok("4.1\tn\thttp://dl.example/a\r\n");
    ShellFake ui;
    RunCheck({"http://maker.invalid/quaverver.txt", "127.0.0.1", QString::number(proxy.Port())},
             &ui);
    ASSERT_EQ(proxy.requestLines.size(), 1);
    EXPECT_EQ(proxy.requestLines[0], "GET http://maker.invalid/quaverver.txt HTTP/1.1");
    EXPECT_EQ(ui.PromptedVersions(), QStringList{"4.1"});
}

// The server reads the request but never answers, so only the owner's destruction can end the
// check.
TEST(VersionCheck, OwnerGoneBeforeTheAnswerDropsTheCheck) {
    TempDataFolder data;
    TVersionServer server;
    server.stall = true;
    ShellFake ui;
    auto owner = std::make_unique<QObject>();
    QPointer<THttpCli> http =
        CheckNewVersions(owner.get(), {server.Base() + "/quaverver.txt", {}, {}},
                         [&ui] { return static_cast<UserInterface*>(&ui); });
    ASSERT_TRUE(WaitUntil([&] { return !server.requestLines.isEmpty(); }));
    // The client must be gone at once, before any further event processing, and afterwards no
    // prompt may appear.
    owner.reset();
    EXPECT_TRUE(http.isNull());
    SpinFor(100);
    EXPECT_TRUE(ui.calls.isEmpty());
}

namespace {

// Ten lines, each passed through EnCrypt and ended by CRLF. The last line carries the given server
// address, which serves as the directory server's address.
QByteArray QuaverDat(const QString& serverAddress) {
    QByteArray out;
    const QByteArray lines[] = {"0", "", "", "0", "", "", "", "", "", serverAddress.toUtf8()};
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}

} // namespace

// At start the program must ask exactly one server: the directory server named in Quaver.dat by
// default, or the WebServer of the settings when one is set. With defaultYes, the address from
// that server's answer is opened.
TEST(VersionCheck, StartOfTheProgramAsksTheChosenWebServer) {
    struct Case {
        const char* name;
        bool ownWebServer;
    };
    const Case cases[] = {{"the directory server by default", false},
                          {"the web server of the settings", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVersionServer directory, web;
        directory.answer = TVersionServer::Ok("4.1\tfrom the directory\thttp://dl.example/d\r\n");
        web.answer = TVersionServer::Ok("4.2\tfrom the web server\thttp://dl.example/w\r\n");
        TempDataFolder data;
        data.Write("Quaver.dat", QuaverDat(directory.Base()));
        // A language file that holds only text number 48.
        data.Write("Language/English.txt", "48.Please enter a nick name.\r\n\r\n");
        data.Write("Quaver.ini", c.ownWebServer
                                     ? "[Options]\r\nWebServer=" + web.Base().toUtf8() + "\r\n"
                                     : QByteArray());
        FakeUserInterface ui;
        ui.defaultYes = true;
        {
            AppCore core;
            core.SetBindOption("127.0.31.4"); // its own search port, never a neighbour's
            core.SetUserInterface(&ui);
            // Never the one-in-twenty question to tell a friend.
            core.SetRandomSource([](quint32 bound) { return bound - 1; });
            core.Create();
            core.StopTimers();
            core.Start();
            // Waits up to 10 s for the first prompt. The 50 ms spin is further event processing
            // before the core is destroyed at the closing brace.
            ASSERT_TRUE(WaitUntil([&] { return ui.Count("AskYesNo") > 0; }, 10000));
            SpinFor(50);
        }
        EXPECT_EQ(directory.requestLines.size(), c.ownWebServer ? 0 : 1);
        EXPECT_EQ(web.requestLines.size(), c.ownWebServer ? 1 : 0);
        const QString expectedUrl = c.ownWebServer ? "http://dl.example/w" : "http://dl.example/d";
        EXPECT_EQ(ui.Urls(), QStringList{expectedUrl});
    }
}
