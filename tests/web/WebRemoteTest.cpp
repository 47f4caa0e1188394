// The web remote over loopback: a console over a real core, its calls made by real HTTP clients
// (a QNetworkAccessManager with its cookie jar, raw sockets for what a browser would not send)
// and its events read by a QWebSocket.
#include "web/WebRemote.h"

#include "app/AppCore.h"
#include "app/AppSettings.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "directory/DirectoryService.h"
#include "directory/OnlineUsers.h"
#include "headless/Console.h"
#include "headless/ConsoleUserInterface.h"
#include "search/SearchResults.h"
#include "web/WebCommands.h"
#include "web/WebPassword.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// The password every WebRun stores and every Login sends; tests that spell it out in JSON bodies,
// as "pw-for-tests", must keep the same text.
const char* const kPassword = "pw-for-tests";

// Builds the data file WebRun writes as Quaver.dat before the core is created: ten lines, each
// passed through EnCrypt and ended by CRLF, empty lines included.
QByteArray QuaverDat() {
    QByteArray out;
    const QByteArray lines[] = {"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"};
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}

// An HTTP answer as RawHttp reads it off the socket; status stays 0 when no head arrived, and
// closedWithoutAnswer then tells a connection that sent nothing from one that sent a partial head.
struct Reply {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool closedWithoutAnswer = false;

    // Looks a header up ignoring case and returns the first match in arrival order; an absent
    // header gives an empty array, so a missing header and an empty one look alike here.
    QByteArray Header(const QByteArray& name) const {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
        return QByteArray();
    }
    // A body that is empty, an array or not JSON gives an empty object, so Error() and Lines()
    // give an empty string and an empty array instead of failing.
    QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
    QString Error() const { return Json().value("error").toString(); }
    QJsonArray Lines() const { return Json().value("lines").toArray(); }
};

// One request on a connection of its own, written as given, read until the server closes.
Reply RawHttp(quint16 port, const QByteArray& request) {
    // The request bytes go out exactly as given, so a test can send what a browser would not; the
    // answer is everything read until the server drops the connection, which is why Http always
    // asks for Connection: close.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress("127.0.0.1"), port);
    Reply reply;
    // A connection not made within five seconds returns the default Reply: status 0 and
    // closedWithoutAnswer false.
    if (!socket.waitForConnected(5000)) return reply;
    socket.write(request);
    QByteArray in;
    // Reading inside the wait loop and once more after it keeps bytes that land just before the
    // close; if the server never closes, the wait ends after ten seconds and whatever arrived is
    // parsed.
    WaitUntil(
        [&] {
            in += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    in += socket.readAll();
    // The blank line after the head splits head from body; with none, no status is parsed, and
    // closedWithoutAnswer is set only when not one byte came back, as for a connection refused
    // over the limit.
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) {
        reply.closedWithoutAnswer = in.isEmpty();
        return reply;
    }
    const QList<QByteArray> head = in.left(end).split('\n');
    // The status is the second space-separated word of the first line, so "HTTP/1.1 200 OK" gives
    // 200 and a malformed line gives 0.
    reply.status = head.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArray line = head[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // The body is everything after the four bytes of the blank line, not cut to Content-Length;
    // its end is the connection's close.
    reply.body = in.mid(end + 4);
    return reply;
}

// A web session as a client carries it: cookie is Set-Cookie's name=value without attributes, csrf
// the token from the login answer, sent back by Call as X-CSRF-Token.
struct Session {
    QByteArray cookie; // "quaver_session=..."
    QByteArray csrf;
};

// A whole fixture per test: a temporary data folder with settings and page files, a real AppCore,
// a console over it and a WebRemote that hands web calls to that console; members are public so
// tests reach core, console and remote directly.
class WebRun {
public:
    // maxConnections becomes the remote's connection limit: 256 by default, 3 in the test of freed
    // places.
    explicit WebRun(int maxConnections = 256) {
        // Every file is written before anything is built, since the remote is given this ini and
        // web folder and the core is created after.
        data.Write("Quaver.dat", QuaverDat());
        // Only texts 15, 102 and 108 exist; the login test reads 102 back as "Online Users"
        // through /api/texts.
        data.Write("Language/English.txt",
                   "15.OK\r\n\r\n102.Online Users\r\n\r\n108.Favorites\r\n");
        data.Write("web/index.html", "<!doctype html><title>Quaver</title>");
        data.Write("web/app.js", "'use strict';");
        // Sits in the web folder yet must never be served; its text "not served" is what the
        // page-file test looks for in every body.
        data.Write("web/secret.txt", "not served");
        // The save folder must exist: SaveDir points at it and download and getfile paths are
        // checked against it.
        QDir().mkpath(data.Path() + "save");
        TIniFile ini(data.File("Quaver.ini"));
        ini.WriteString("Options", "SaveDir", data.Path() + "save");
        // Host names the remote accepts besides its own address; the host test sends both, one in
        // upper case.
        ini.WriteString("Options", "WebRemoteHosts", "quaver.home.lan, other.lan");
        // Stores the password's hash in the same ini the remote is given, so Login succeeds with
        // kPassword.
        WebPassword::Store(ini, kPassword, 1000);

        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        // The core binds to ProcessLoopbackAddress, the same address the program tests pass as
        // --bind.
        core->SetBindOption(ProcessLoopbackAddress());
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& line) {
            events << line;
            if (remote) remote->BroadcastLine(line);
        });
        // The link is how the remote reaches the console: Run joins a call's fields into one
        // console line and lets the console answer through the given writer, so answers go to the
        // caller and not into events.
        WebConsoleLink link;
        link.Run = [this](const QStringList& fields, const WebConsoleLink::Writer& answer) {
            console->HandleLine(TConsole::JoinFields(fields), answer);
        };
        link.Split = &TConsole::SplitFields;
        link.SaveFolder = [this] { return console->Ui().SaveFolder(); };
        WebRemoteOptions options;
        options.SettingsFile = data.File("Quaver.ini");
        options.WebDir = data.Path() + "web";
        // Requests are capped at 256 KiB, so the 1 MiB say of the share test is over it while the
        // 65 KiB text of the refusal test is not.
        options.MaxRequestBytes = 256 * 1024;
        // A connection silent for a second is closed; the silent-connections test waits on this,
        // and event sockets must outlast it.
        options.IdleMs = 1000;
        options.MaxConnections = maxConnections;
        remote = std::make_unique<WebRemote>(std::move(link), options);
        QString error;
        // Start's error text is dropped; tests assert started instead, and some skip that check.
        started = remote->Start(&error);
        // The core is created, its timers stopped and then started; WaitForScans returns once the
        // scans of the start are done, so tests begin with a settled core.
        core->Create();
        core->StopTimers();
        core->Start();
        WaitForScans(*core);
    }

    quint16 Port() const { return remote->Port(); }
    QByteArray Host() const { return "127.0.0.1:" + QByteArray::number(Port()); }

    // Writes method, path, Host, Connection: close and a Content-Length from the body, then the
    // extra headers in order; a null host means Host(), while an empty non-null one sends an empty
    // Host line, which the host test expects to be 421.
    Reply Http(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
               const QList<QPair<QByteArray, QByteArray>>& headers = {},
               const QByteArray& host = QByteArray()) {
        QByteArray request =
            method + ' ' + path + " HTTP/1.1\r\nHost: " + (host.isNull() ? Host() : host) +
            "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const auto& [k, v] : headers)
            request += k + ": " + v + "\r\n";
        return RawHttp(Port(), request + "\r\n" + body);
    }

    // Logs in without remember, so the cookie has no Max-Age; when no cookie comes back, indexOf
    // gives -1 and left(-1) keeps the whole empty header.
    Session Login() {
        const Reply r =
            Http("POST", "/api/login", QByteArray("{\"password\":\"") + kPassword + "\"}");
        Session s;
        const QByteArray cookie = r.Header("Set-Cookie");
        s.cookie = cookie.left(cookie.indexOf(';'));
        s.csrf = r.Json().value("csrf").toString().toLatin1();
        return s;
    }

    // Posts to /api/<word> with the session's cookie and token; the body defaults to "{}".
    Reply Call(const Session& s, const QByteArray& word, const QByteArray& body = "{}") {
        return Http("POST", "/api/" + word, body, {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}});
    }

    TempDataFolder data;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    std::unique_ptr<WebRemote> remote;
    // Lines the console emitted outside any answer, in order, including those the remote
    // broadcast.
    QList<QByteArray> events;
    bool started = false;
};

} // namespace

TEST(WebRemote, LoginSessionAndLogoutWithABrowserLikeClient) {
    WebRun run;
    ASSERT_TRUE(run.started);
    QNetworkAccessManager http;
    // A cookie jar keeps the session cookie and sends it on every request, as a browser would,
    // instead of the test setting it by hand.
    http.setCookieJar(new QNetworkCookieJar(&http));
    const QString base = "http://127.0.0.1:" + QString::number(run.Port());
    // Each request waits up to ten seconds and returns its status with the body parsed as a JSON
    // object; the token header goes only when one is given.
    auto send = [&](const QByteArray& verb, const QString& path, const QByteArray& body,
                    const QByteArray& csrf) {
        QNetworkRequest request(QUrl(base + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!csrf.isEmpty()) request.setRawHeader("X-CSRF-Token", csrf);
        QNetworkReply* reply = http.sendCustomRequest(request, verb, body);
        WaitUntil([reply] { return reply->isFinished(); }, 10000);
        // deleteLater frees the reply on a later event loop turn, after its status and body are
        // read below.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return std::make_pair(status, QJsonDocument::fromJson(reply->readAll()).object());
    };

    // A wrong password is 401 with its own error text and sets no cookie, so the session check
    // that follows is 401 too.
    auto [wrong, wrongBody] = send("POST", "/api/login", R"({"password":"nope"})", {});
    EXPECT_EQ(wrong, 401);
    EXPECT_EQ(wrongBody.value("error").toString(), "wrong password");
    EXPECT_EQ(send("GET", "/api/session", {}, {}).first, 401);

    auto [ok, okBody] = send("POST", "/api/login", R"({"password":"pw-for-tests"})", {});
    ASSERT_EQ(ok, 200);
    const QByteArray csrf = okBody.value("csrf").toString().toLatin1();
    // The token has at least 40 characters.
    EXPECT_GE(csrf.size(), 40);
    // The session check, with the cookie alone, gives back the same token the login gave.
    auto [session, sessionBody] = send("GET", "/api/session", {}, {});
    EXPECT_EQ(session, 200);
    EXPECT_EQ(sessionBody.value("csrf").toString().toLatin1(), csrf);

    auto [status, statusBody] = send("POST", "/api/status", "{}", csrf);
    EXPECT_EQ(status, 200);
    const QJsonObject line = statusBody.value("lines").toArray().at(0).toObject();
    EXPECT_EQ(line.value("type").toString(), "status");
    EXPECT_EQ(line.value("uploadPort").toInt(), run.core->UploadPort());

    // texts is a GET and needs the cookie only, no token.
    auto [texts, textsBody] = send("GET", "/api/texts", {}, {});
    EXPECT_EQ(texts, 200);
    EXPECT_EQ(textsBody.value("language").toString(), "English");
    EXPECT_EQ(textsBody.value("texts").toObject().value("102").toString(), "Online Users");

    // A wrong token is 403 and leaves the session; the right one logs out, after which the jar's
    // cookie gets 401 and the old token is no use.
    EXPECT_EQ(send("POST", "/api/logout", "{}", "wrong").first, 403);
    EXPECT_EQ(send("POST", "/api/logout", "{}", csrf).first, 200);
    EXPECT_EQ(send("GET", "/api/session", {}, {}).first, 401);
    EXPECT_EQ(send("POST", "/api/status", "{}", csrf).first, 401);
}

TEST(WebRemote, RememberMeLastsThirtyDaysAndALogoutEndsEverySession) {
    WebRun run;
    ASSERT_TRUE(run.started);
    const Reply plain = run.Http("POST", "/api/login", R"({"password":"pw-for-tests"})");
    ASSERT_EQ(plain.status, 200);
    // Without "remember me" the cookie ends with the browser.
    EXPECT_FALSE(plain.Header("Set-Cookie").contains("Max-Age"));
    const Reply kept =
        run.Http("POST", "/api/login", R"({"password":"pw-for-tests","remember":true})");
    ASSERT_EQ(kept.status, 200);
    // 2592000 seconds is 30 × 24 × 3600, thirty days.
    EXPECT_TRUE(kept.Header("Set-Cookie").contains("; Max-Age=2592000"));
    // remember must be a JSON boolean: the string "yes" is a 400, not taken as true.
    EXPECT_EQ(
        run.Http("POST", "/api/login", R"({"password":"pw-for-tests","remember":"yes"})").status,
        400);

    // Two sessions from two logins; a logout on one ends both, and the count of 0 covers the plain
    // and kept logins above as well.
    const Session phone = run.Login();
    const Session desk = run.Login();
    EXPECT_EQ(run.Call(phone, "status").status, 200);
    EXPECT_EQ(run.Call(desk, "logout").status, 200);
    // The phone's session has gone with the desk's.
    EXPECT_EQ(run.Call(phone, "status").status, 401);
    EXPECT_EQ(run.remote->Sessions().Count(), 0);
}

TEST(WebRemote, ARowIsNamedByItsSearchAndAnOlderSearchIsRefused) {
    WebRun run;
    ASSERT_TRUE(run.started);
    // The search gets an empty online list as a source, so the only row the test sees is the one
    // it adds by hand.
    TOnlineUsers nobody;
    run.core->Search().SetSearchSources(nullptr, &nobody);
    // A search needs a nick.
    run.console->HandleLine("login\tann\tpw\t6\t" + run.data.Path().toUtf8());
    ASSERT_TRUE(run.core->Directory().HasLogin());
    const Session s = run.Login();

    // A web search's answer ends with a searchstate line giving the query and the search's number.
    const Reply first = run.Call(s, "search", R"({"query":"rainbow"})");
    ASSERT_EQ(first.status, 200) << first.body.constData();
    // The caller learns the search's number in the answer.
    const QJsonObject started = first.Lines().last().toObject();
    EXPECT_EQ(started.value("type").toString(), "searchstate");
    EXPECT_EQ(started.value("query").toString(), "rainbow");
    const int id = started.value("search").toInt();
    ASSERT_GT(id, 0);

    // Another front end searches meanwhile; its row 1 is some other song.
    run.console->HandleLine("search\tgolden");
    // The console's search is the next one, numbered id + 1 below, and a row added to the shared
    // list belongs to it.
    run.core->Search().SearchResults().ListView().AddRow(
        {"Golden Rain.mp3", "4000000", "128", "44", "bob", "", "", "Gold"});
    // Row 1 of the older search is refused with 400 instead of answering with the golden row that
    // row 1 now is.
    const Reply stale =
        run.Call(s, "getresult", "{\"search\":" + QByteArray::number(id) + ",\"n\":1}");
    EXPECT_EQ(stale.status, 400);
    EXPECT_TRUE(stale.Error().contains("no longer shown")) << stale.Error().toStdString();

    // The listing names the search its rows belong to, first, and each row's search.
    const QJsonArray listed = run.Call(s, "results").Lines();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].toObject().value("type").toString(), "searchstate");
    EXPECT_EQ(listed[0].toObject().value("search").toInt(), id + 1);
    EXPECT_EQ(listed[0].toObject().value("query").toString(), "golden");
    EXPECT_EQ(listed[1].toObject().value("file").toString(), "Golden Rain.mp3");
    EXPECT_EQ(listed[1].toObject().value("search").toInt(), id + 1);
    // Stops the running search so nothing goes on after the test.
    run.core->Search().StopSearch();
}

TEST(WebRemote, SettingsAreChangedByNameAllOrNothing) {
    WebRun run;
    ASSERT_TRUE(run.started);
    const Session s = run.Login();
    // Each refused body is checked for status and a part of the error text; the first pairs a good
    // downlimit with a bad savedir.
    const struct {
        QByteArray body;
        int status;
        const char* error;
    } refused[] = {
        {R"({"downlimit":64,"savedir":"/no/such/folder"})", 400, "no such folder: /no/such/folder"},
        {"{}", 400, "name at least one setting"},
        {R"({"colour":"red"})", 400, "unknown field colour"},
        {R"({"ping":true})", 400, "a string or a number is needed"},
    };
    for (const auto& r : refused) {
        const Reply reply = run.Call(s, "set", r.body);
        EXPECT_EQ(reply.status, r.status) << r.body.constData();
        EXPECT_TRUE(reply.Error().contains(QLatin1String(r.error))) << reply.Error().toStdString();
    }
    // The download limit is still 0 after all four refusals: a body with one bad field applies
    // none of its fields.
    EXPECT_EQ(run.core->Transfers().Speeds().DownloadKBps, 0);

    // ping is given as the string "1"; the answer lists each setting by name and value, and never
    // the password.
    const Reply done = run.Call(s, "set", R"({"downlimit":64,"ping":"1"})");
    ASSERT_EQ(done.status, 200) << done.body.constData();
    // Lines are gathered by name, so their order in the answer does not matter.
    QMap<QString, QString> shown;
    for (const QJsonValue& l : done.Lines())
        shown.insert(l.toObject().value("name").toString(), l.toObject().value("value").toString());
    EXPECT_EQ(shown.value("downlimit"), "64");
    EXPECT_EQ(shown.value("ping"), "1");
    EXPECT_FALSE(shown.contains("password"));
    EXPECT_EQ(run.core->Transfers().Speeds().DownloadKBps, 64);
}

// Keeps the lines that begin with prefix, in order; the tests pass "error\t" to pick out console
// refusals.
QList<QByteArray> LinesStarting(const QList<QByteArray>& lines, const QByteArray& prefix) {
    QList<QByteArray> out;
    for (const QByteArray& l : lines)
        if (l.startsWith(prefix)) out << l;
    return out;
}

// Every setting of the registry, walked through both front ends and the file: two good values
// set on the console and on the web are listed alike by both and stored under the setting's
// key; a bad value is refused by both in the same words and changes nothing.
TEST(WebRemote, EverySettingRoundTripsThroughTheConsoleTheWebAndTheFile) {
    // Ends the test at once, before any fixture is built, if EverySettingIsApplied fails.
    ASSERT_TRUE(EverySettingIsApplied());
    WebRun run;
    ASSERT_TRUE(run.started);
    const Session s = run.Login();
    // Runs one console command with its fields joined and returns only the lines it answered with,
    // not those it emitted unprompted.
    const auto console = [&run](const QStringList& fields) {
        QList<QByteArray> lines;
        run.console->HandleLine(TConsole::JoinFields(fields),
                                [&lines](const QByteArray& l) { lines << l; });
        return lines;
    };
    // Reads a setting's value from the console's settings listing; "<absent>" when it is not
    // listed, and the last matching line wins if there are several.
    const auto listed = [&](const QString& name) {
        QString value = QStringLiteral("<absent>");
        for (const QByteArray& l : console({"settings"})) {
            const QStringList f = TConsole::SplitFields(l);
            if (f.value(0) == "setting" && f.value(1) == name) value = f.value(2);
        }
        return value;
    };
    // Reads the setting straight from the ini under its own section and key, "<absent>" when the
    // key is not there.
    const auto stored = [&run](const SettingSpec& spec) {
        return TIniFile(run.data.File("Quaver.ini"))
            .ReadString(spec.Section, spec.Key, QStringLiteral("<absent>"));
    };
    // folderA is the login's shared folder, folderB the first good folder value, and saves only
    // SaveDir's second; paths are cleaned to compare with what the listing shows.
    TempFolder music, other, saves;
    const QString folderA = QDir::cleanPath(music.Path()), folderB = QDir::cleanPath(other.Path());
    // The login values are changed one at a time once there is a whole login to change.
    ASSERT_TRUE(LinesStarting(console({"set", "nick", "ann", "password", "pw", "connection", "6",
                                       "sharedfolder", folderA}),
                              "error\t")
                    .isEmpty());

    // For each setting: two good values, the first through the console and the second through the
    // web, each must change what is stored; then one bad value is refused by both.
    for (const SettingSpec* spec : SettingsRegistry()) {
        const QString name = QString::fromLatin1(spec->Name);
        SCOPED_TRACE(name.toStdString());
        QString good[2], bad;
        // With Low 0 and High 1000, say, the good values are 1000 and 1 and the bad one is 1001,
        // one past the range.
        switch (spec->Type) {
        case SettingType::Number:
        case SettingType::Choice:
            good[0] = QString::number(spec->High);
            good[1] = QString::number(spec->Low + 1);
            bad = QString::number(spec->High + 1);
            break;
        case SettingType::Switch:
            // The first value changes what is there, so that it is written.
            good[0] = listed(name) == "1" ? "0" : "1";
            // The second value flips back, so both steps change the file.
            good[1] = good[0] == "1" ? "0" : "1";
            bad = "yes";
            break;
        case SettingType::Folder:
            good[0] = folderB;
            // SaveDir's second value is a fresh folder; every other folder setting returns to
            // folderA.
            good[1] = spec == &Setting::SaveDir ? QDir::cleanPath(saves.Path()) : folderA;
            bad = "/no/such/folder";
            break;
        case SettingType::Text:
            good[0] = "bob";
            good[1] = "cy";
            // A text with '#' is the refused value for text settings.
            bad = "an#n";
            break;
        case SettingType::Secret:
            good[0] = "pw2";
            good[1] = "pw3";
            // An empty secret is the refused value.
            bad = "";
            break;
        }
        // i = 0 goes through the console and i = 1 through the web, and each step must write a
        // value different from the step before it.
        for (int i = 0; i < 2; ++i) {
            const bool viaWeb = i == 1;
            // Taken before each step, so the step must be seen to change the file.
            const QString before = stored(*spec);
            if (viaWeb) {
                const Reply r = run.Call(
                    s, "set",
                    QJsonDocument(QJsonObject{{name, good[i]}}).toJson(QJsonDocument::Compact));
                ASSERT_EQ(r.status, 200) << r.body.constData();
            } else {
                ASSERT_TRUE(LinesStarting(console({"set", name, good[i]}), "error\t").isEmpty());
            }
            // Folders are listed as the services keep them, with their separator.
            const QString shown = listed(name);
            // A secret never appears in the listing; folders are compared after cleanPath.
            if (spec->Type == SettingType::Secret)
                EXPECT_EQ(shown, "<absent>");
            else if (spec->Type == SettingType::Folder)
                EXPECT_EQ(QDir::cleanPath(shown), good[i]);
            else
                EXPECT_EQ(shown, good[i]);
            EXPECT_NE(stored(*spec), "<absent>");
            // The message names the front end whose write did not change the file.
            EXPECT_NE(stored(*spec), before) << "via " << (viaWeb ? "the web" : "the console");
        }
        // The file's bytes before the bad value, compared after both refusals.
        const QByteArray file = ReadFileBytes(run.data.File("Quaver.ini"));
        const QList<QByteArray> refused = LinesStarting(console({"set", name, bad}), "error\t");
        // The console refuses with exactly one error line, and the web's 400 error must equal that
        // line's second field, so both speak the same words.
        ASSERT_EQ(refused.size(), 1) << bad.toStdString();
        const Reply r = run.Call(
            s, "set", QJsonDocument(QJsonObject{{name, bad}}).toJson(QJsonDocument::Compact));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.Error(), TConsole::SplitFields(refused[0]).value(1));
        // Neither refusal touched the ini at all.
        EXPECT_EQ(ReadFileBytes(run.data.File("Quaver.ini")), file);
    }
}

// The page's Settings form is the registry: one field per setting, in its order, with its type
// and range.
TEST(WebRemote, TheSettingsFormIsMadeFromTheRegistry) {
    WebRun run;
    ASSERT_TRUE(run.started);
    // No cookie, no form.
    EXPECT_EQ(run.Http("GET", "/api/settingsform").status, 401);
    const Session s = run.Login();
    // A GET with the cookie alone, without a token, is enough for the form.
    const Reply r = run.Http("GET", "/api/settingsform", {}, {{"Cookie", s.cookie}});
    ASSERT_EQ(r.status, 200);
    const QJsonArray form = r.Json().value("settings").toArray();
    // One entry per registry setting, compared index by index, so their order must match too.
    ASSERT_EQ(form.size(), SettingsRegistry().size());
    for (qsizetype i = 0; i < form.size(); ++i) {
        const SettingSpec& spec = *SettingsRegistry()[i];
        const QJsonObject o = form[i].toObject();
        EXPECT_EQ(o.value("name").toString(), spec.Name);
        EXPECT_EQ(o.value("type").toString(), SettingTypeName(spec.Type));
        EXPECT_EQ(o.value("label").toString(), QString::fromUtf8(spec.Label));
        // Only numeric settings have their upper end checked.
        if (spec.Type == SettingType::Number)
            EXPECT_EQ(o.value("high").toInt(), spec.High) << spec.Name;
    }
}

TEST(WebRemote, OffersEveryConsoleCommandButQuit) {
    WebRun run;
    QStringList console;
    // Every console word except quit, then sorted with the web's list so only the sets must match;
    // a word on one side only fails.
    for (const QByteArray& w : run.console->CommandWords())
        if (w != "quit") console << QString::fromLatin1(w);
    QStringList web = WebCommandWords();
    console.sort();
    web.sort();
    EXPECT_EQ(web, console);
}

TEST(WebRemote, FiveWrongPasswordsBlockTheAddressForAMinute) {
    WebRun run;
    // Five wrong passwords from one address; the sixth try is 429 even with the right password.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run.Http("POST", "/api/login", R"({"password":"guess"})").status, 401) << i;
    const QByteArray good = QByteArray("{\"password\":\"") + kPassword + "\"}";
    const Reply blocked = run.Http("POST", "/api/login", good);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_FALSE(blocked.Error().isEmpty());
    // AdvanceClock moves the sessions' clock 61 seconds, past the minute, so the test needs no
    // real wait before the right password works again.
    run.remote->Sessions().AdvanceClock(61 * 1000);
    EXPECT_EQ(run.Http("POST", "/api/login", good).status, 200);

    struct Case {
        QByteArray body;
    };
    // An empty body, a JSON array, a number for password and a body without password are each 400,
    // not 401.
    for (const QByteArray& body : {QByteArray(), QByteArray("[]"), QByteArray(R"({"password":1})"),
                                   QByteArray(R"({"pass":"x"})")})
        EXPECT_EQ(run.Http("POST", "/api/login", body).status, 400) << body.toStdString();
    // login takes POST only.
    EXPECT_EQ(run.Http("GET", "/api/login").status, 405);
}

TEST(WebRemote, EveryCallNeedsTheSessionAndItsToken) {
    WebRun run;
    const Session s = run.Login();
    ASSERT_FALSE(s.csrf.isEmpty());
    // Every web word, plus logout, quit and an unknown word: without a good session each is
    // refused the same way, 401 or 403, before the word is looked at, though with a session nosuch
    // would be a 400.
    QStringList words = WebCommandWords();
    words << "logout"
          << "quit"
          << "nosuch";
    for (const QString& w : words) {
        SCOPED_TRACE(w.toStdString());
        const QByteArray path = "/api/" + w.toLatin1();
        // The console's login names a nick (the web remote's own login has only a password).
        const QByteArray body = w == "login" ? R"({"nick":"a"})" : "{}";
        // No cookie at all, then a forged cookie with a real token: both 401.
        EXPECT_EQ(run.Http("POST", path, body).status, 401);
        EXPECT_EQ(run.Http("POST", path, body,
                           {{"Cookie", "quaver_session=forged"}, {"X-CSRF-Token", s.csrf}})
                      .status,
                  401);
        // A real cookie without a token is 403.
        EXPECT_EQ(run.Http("POST", path, body, {{"Cookie", s.cookie}}).status, 403);
        // A token with one extra leading character is 403, so the token must match whole.
        EXPECT_EQ(
            run.Http("POST", path, body, {{"Cookie", s.cookie}, {"X-CSRF-Token", "x" + s.csrf}})
                .status,
            403);
    }
    // texts needs a session even though it needs no token.
    EXPECT_EQ(run.Http("GET", "/api/texts").status, 401);
    // The session is still good after all that.
    EXPECT_EQ(run.Call(s, "status").status, 200);
}

TEST(WebRemote, CallsAnswerWithTheConsolesLines) {
    WebRun run;
    const Session s = run.Login();
    struct Case {
        QByteArray word;
        QByteArray body;
        int status;
        const char* first; // type of the first line, "" for none; for 400 a part of the error
    };
    // A null first skips all line checks, as for join, part and say; "" demands no lines at all;
    // an empty body for status is taken as no fields; search, rescan and msg answer needlogin as
    // this fixture has no nick.
    const Case cases[] = {
        {"status", "{}", 200, "status"},
        {"status", "", 200, "status"},
        {"users", "{}", 200, ""},
        {"favs", "{}", 200, ""},
        {"results", "{}", 200, "searchstate"}, // the search the rows belong to comes first
        {"downloads", "{}", 200, ""},
        {"uploads", "{}", 200, ""},
        {"wishes", "{}", 200, ""},
        {"stop", "{}", 200, ""},
        {"search", R"({"query":"rain"})", 200, "needlogin"},
        {"rescan", "{}", 200, "needlogin"},
        {"msg", R"({"nick":"dj","text":"hi"})", 200, "needlogin"},
        {"web", "{}", 200, "web"},
        {"web", R"({"state":"on"})", 200, "web"},
        {"buy", R"({"query":"rain"})", 200, "tell"},
        {"login", R"({"nick":"ann","password":"x","connection":42,"folder":"/nonexistent"})", 200,
         "tell"},
        {"fav", R"({"action":"add","nick":"dj"})", 200, ""},
        {"join", R"({"channel":"#orlos"})", 200, nullptr},
        {"part", R"({"channel":"#orlos"})", 200, nullptr},
        {"say", R"({"text":"hello"})", 200, nullptr},
        {"wish", R"({"action":"add","query":"rain","minBitrate":128,"auto":"manual"})", 200,
         "wish"},
        {"wish", R"({"action":"set","n":1,"auto":"auto"})", 200, "wish"},
        {"files", R"({"nick":"dj"})", 200, ""},
        {"wish", R"({"action":"remove","n":1})", 200, ""},
        // The console's own refusals come back as 400 with its text.
        {"search", R"({"query":"rain","minBitrate":7})", 400, "no such choice"},
        {"web", R"({"state":"maybe"})", 400, "web needs on or off"},
        {"wish", R"({"action":"remove","n":5})", 400, "no such wish: 5"},
        {"browse", R"({"nick":"nobody"})", 400, "no such user: nobody"},
        {"download", R"({"n":1})", 400, "no such result: 1"},
        {"getfile", R"({"nick":"nobody","n":1})", 400, "no such file"},
        {"fav", R"({"action":"toggle","nick":"dj"})", 400, "add or remove"},
        {"limits", "{}", 200, "limits"},
        {"limits", R"({"down":64,"up":32})", 200, "limits"},
        {"limits", R"({"down":-1,"up":32})", 400, "limits need two numbers"},
        {"limits", R"({"down":64})", 400, "limits need two numbers"},
        {"savedir", "{}", 200, "savedir"},
        {"savedir", R"({"folder":"/nonexistent/quaver"})", 400, "no such folder"},
        {"uploadtotals", "{}", 200, "uploadtotals"},
        {"clearuploads", "{}", 200, ""},
        {"stopupload", R"({"nick":"dj","path":"/music/a.mp3"})", 400, "no such upload"},
    };
    // Every answer, refusal or not, must be JSON and marked no-store.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.toStdString() + " " + c.body.toStdString());
        const Reply r = run.Call(s, c.word, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        EXPECT_EQ(r.Header("Cache-Control"), "no-store");
        EXPECT_TRUE(r.Header("Content-Type").startsWith("application/json"));
        // For a 400 first is matched within the error text; for a 200 it is the first line's type.
        if (c.status == 400) {
            EXPECT_TRUE(r.Error().contains(QLatin1String(c.first))) << r.Error().toStdString();
        } else if (c.first) {
            const QJsonArray lines = r.Lines();
            // *c.first == 0 is the "" case: no lines.
            if (*c.first == 0)
                EXPECT_TRUE(lines.isEmpty()) << r.body.toStdString();
            else
                EXPECT_EQ(lines.at(0).toObject().value("type").toString(), c.first);
            // The end of a listing is not part of the answer.
            for (const QJsonValue& l : lines)
                EXPECT_NE(l.toObject().value("type").toString(), "end");
        }
    }
    // The web call switched the setting as the console's own command does.
    EXPECT_EQ(TIniFile(run.data.File("Quaver.ini")).ReadString("Options", "SearchTheWeb", ""), "1");
    // The good 64/32 limits call is what is stored: the two refused limits calls after it left the
    // ini alone.
    EXPECT_EQ(TIniFile(run.data.File("Quaver.ini")).ReadString("Options", "DownloadLimit", ""),
              "64");
    EXPECT_EQ(TIniFile(run.data.File("Quaver.ini")).ReadString("Options", "UploadLimit", ""), "32");
    // A bare limits call reports the stored pair back.
    const QJsonObject limits = run.Call(s, "limits", "{}").Lines().at(0).toObject();
    EXPECT_EQ(limits.value("down").toInt(), 64);
    EXPECT_EQ(limits.value("up").toInt(), 32);
}

TEST(WebRemote, FilesComeInWindowsWithTheirTotal) {
    WebRun run;
    const Session s = run.Login();
    // A user whose list was fetched before: browsing again needs no fetch, and the page's
    // files call has rows at once.
    ASSERT_TRUE(run.core->Directory().OnlineUsers().AddUser("x#dj#r#127.0.0.1#450#1#9#6"));
    // A user added with an address and some numbers is found by nick, and 450 file lines are
    // appended to its list.
    const TOnlineUserPtr dj = run.core->Directory().OnlineUsers().FindByNick("dj");
    // Row i is "C:\Music\song i.mp3" with size 1000 + i and three more fields, so row 450 has size
    // 1450.
    for (int i = 1; i <= 450; ++i)
        dj->Files.Append("C:\\Music\\song " + QByteArray::number(i) + ".mp3\t" +
                         QByteArray::number(1000 + i) + "\t128\t44100\tStereo");
    // ... and says so at once, as the files event of a fetched list would, on the web and on the
    // console alike.
    const Reply browsed = run.Call(s, "browse", R"({"nick":"dj"})");
    ASSERT_EQ(browsed.status, 200);
    ASSERT_EQ(browsed.Lines().size(), 1) << browsed.body.constData();
    // Web and console both answer browse with one files line and its count, the web as JSON and
    // the console as tab-separated text.
    EXPECT_EQ(browsed.Lines()[0].toObject(),
              (QJsonObject{{"type", "files"}, {"nick", "dj"}, {"count", 450}}));
    QList<QByteArray> consoleBrowse;
    run.console->HandleLine("browse\tdj", [&](const QByteArray& l) { consoleBrowse << l; });
    EXPECT_EQ(consoleBrowse, QList<QByteArray>{"files\tdj\t450"});
    struct Case {
        QByteArray body;
        int firstN, lastN; // the rows answered (0, 0: none)
        int total;
    };
    // No window gives rows 1 to 200 of 450; first 401 with count 100 stops at 450, 50 rows; first
    // and count as strings are accepted; first past the end or count 0 give no rows and still
    // total 450; an unknown nick gives total 0.
    const Case cases[] = {
        {R"({"nick":"dj"})", 1, 200, 450},
        {R"({"nick":"dj","first":401,"count":100})", 401, 450, 450},
        {R"({"nick":"dj","first":"201","count":3})", 201, 203, 450},
        {R"({"nick":"dj","first":451})", 0, 0, 450},
        {R"({"nick":"dj","count":0})", 0, 0, 450},
        {R"({"nick":"nobody"})", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const Reply r = run.Call(s, "files", c.body);
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        // toInteger(-1) makes a missing total read -1, not the 0 the unknown nick expects.
        EXPECT_EQ(r.Json().value("total").toInteger(-1), c.total);
        QList<int> ns;
        for (const QJsonValue& v : r.Lines()) {
            const QJsonObject line = v.toObject();
            if (line.value("type") != QLatin1String("file")) continue;
            ns << line.value("n").toInt();
            // Each row's name must match its number, so the rows are the right ones and not only
            // the right count.
            EXPECT_EQ(line.value("name").toString(),
                      "C:\\Music\\song " + QString::number(ns.last()) + ".mp3");
        }
        QList<int> expected;
        // The n && test keeps expected empty when firstN is 0.
        for (int n = c.firstN; n && n <= c.lastN; ++n)
            expected << n;
        EXPECT_EQ(ns, expected);
    }
    // A window larger than a page may ask for is refused, never answered whole.
    for (const QByteArray body :
         {R"({"nick":"dj","count":1001})", R"({"nick":"dj","count":"x"})"}) {
        // Both count 1001 and a non-number count are 400 with an error naming count.
        const Reply r = run.Call(s, "files", body);
        EXPECT_EQ(r.status, 400) << body.toStdString();
        EXPECT_TRUE(r.Error().contains("count")) << r.Error().toStdString();
    }
    // first counts from 1, so 0 is refused.
    EXPECT_EQ(run.Call(s, "files", R"({"nick":"dj","first":0})").status, 400);

    // The console prints every line without a window, and the window with the total after it.
    QList<QByteArray> all, window;
    run.console->HandleLine("files\tdj", [&](const QByteArray& l) { all << l; });
    // 450 file lines and the end line.
    ASSERT_EQ(all.size(), 451);
    // The console's line for row 450 doubles each backslash of the name.
    EXPECT_TRUE(all[449].startsWith("file\tdj\t450\tC:\\\\Music\\\\song 450.mp3\t1450\t"));
    EXPECT_EQ(all.last(), "end\tfiles");
    // files dj 2 2 means first 2, count 2: rows 2 and 3, then the total line, then one more line
    // not checked here.
    run.console->HandleLine("files\tdj\t2\t2", [&](const QByteArray& l) { window << l; });
    ASSERT_EQ(window.size(), 4);
    EXPECT_TRUE(window[0].startsWith("file\tdj\t2\t"));
    EXPECT_TRUE(window[1].startsWith("file\tdj\t3\t"));
    EXPECT_EQ(window[2], "files\tdj\t450");
}

TEST(WebRemote, RefusesBadBodiesAndPathsLeavingTheSaveFolder) {
    WebRun run;
    const Session s = run.Login();
    // 65 KiB is under the 256 KiB cap, so the say is refused by its own rule with a 400, not by a
    // closed connection.
    const QByteArray big = "{\"text\":\"" + QByteArray(65 * 1024, 'x') + "\"}";
    struct Case {
        QByteArray word;
        QByteArray body;
        int status;
    };
    // Refused cases: a bad, missing or wrong-typed field, non-JSON, an out-of-range number, an
    // unknown field or word, quit, and paths outside the save folder or naming no listed row.
    const Case cases[] = {
        {"say", big, 400},
        {"say", R"({"text":false})", 400},
        {"say", "{}", 400},
        {"say", "not json", 400},
        {"search", R"({"query":"a","maxResults":1e308})", 400},
        {"search", R"({"query":"a","colour":"red"})", 400},
        {"nosuch", "{}", 400},
        {"quit", "{}", 403},
        {"download", R"({"n":1,"path":"../escape.mp3"})", 400},
        {"download", R"({"n":1,"path":"/tmp/escape.mp3"})", 400},
        {"getfile", R"({"nick":"dj","n":1,"path":"a/../../escape.mp3"})", 400},
        {"getfile", R"({"nick":"dj","n":1,"path":"a\u0000.mp3"})", 400},
        {"abort", R"({"path":"/etc/passwd"})", 400},
        {"resumelater", R"({"path":"a.mp3"})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.toStdString() + " " + c.body.left(60).toStdString());
        const Reply r = run.Call(s, c.word, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        // Each refusal carries an error text.
        EXPECT_FALSE(r.Error().isEmpty());
    }
    // The program is still running: quit was not passed on.
    EXPECT_EQ(run.Call(s, "status").status, 200);
    // Quitting is still false: the quit call never reached the console.
    EXPECT_FALSE(run.console->Quitting());
    // A path escaping the folder never reached the console.
    for (const QByteArray& e : run.events)
        EXPECT_FALSE(e.contains("escape")) << e.toStdString();
}

TEST(WebRemote, AbortTakesADownloadAsTheListNamesIt) {
    WebRun run;
    const Session s = run.Login();
    // A web song whose server takes the connection and never answers: the download stays open.
    QTcpServer silent;
    // Port 0 takes any free port, read back by serverPort for the song's link.
    ASSERT_TRUE(silent.listen(QHostAddress("127.0.0.1"), 0));
    TSearchResult song;
    song.FileName = "song.mp3";
    song.Size = "100000";
    song.Link = "http://127.0.0.1:" + QByteArray::number(silent.serverPort()) + "/song.mp3";
    // The download's save path; the list must name it exactly so that abort can match it.
    const QString path = run.data.Path() + "save/song.mp3";
    ASSERT_NE(run.core->Transfers().Download(song, path), nullptr);

    const Reply list = run.Call(s, "downloads");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.Lines().size(), 1) << list.body.toStdString();
    EXPECT_EQ(list.Lines().at(0).toObject().value("path").toString(), path);
    // Another spelling of the same file is not what the list names.
    const QJsonObject other{{"path", run.data.Path() + "save/./song.mp3"}};
    // save/./song.mp3 is the same file but still 400: abort matches the path as the list writes
    // it, not after cleaning.
    EXPECT_EQ(run.Call(s, "abort", QJsonDocument(other).toJson()).status, 400);
    const QJsonObject listed{{"path", path}};
    const Reply abort = run.Call(s, "abort", QJsonDocument(listed).toJson());
    EXPECT_EQ(abort.status, 200) << abort.body.toStdString();
    // Done when an aborted event for the path has arrived, or when the list is empty, within ten
    // seconds.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const QByteArray& e : run.events)
                if (e.startsWith("download\taborted\t" + path.toUtf8())) return true;
            return run.Call(s, "downloads").Lines().isEmpty();
        },
        10000));
}

// A getfile that cannot be made is an error answer and moves no setting: into a folder that does
// not exist, under a name too long for a file.
TEST(WebRemote, AGetfileThatCannotBeMadeIsAnErrorAndChangesNoSetting) {
    WebRun run;
    const Session s = run.Login();
    // dj has one file, so getfile n 1 names a real row and only the path can be at fault.
    ASSERT_TRUE(run.core->Directory().OnlineUsers().AddUser("x#dj#r#127.0.0.1#2#1#9#6"));
    run.core->Directory().OnlineUsers().FindByNick("dj")->Files.AppendFileLines(
        "C:\\Music\\one.mp3\t300000\t128\t44100\tStereo\r\n");
    const QString saveDir = run.data.Path() + "save";
    // One path in a subfolder that does not exist, one with a 300-character name.
    const struct {
        QByteArray body;
        const char* error;
    } cases[] = {
        {R"({"nick":"dj","n":1,"path":"newsub/one.mp3"})", "no such folder"},
        {R"({"nick":"dj","n":1,"path":")" + QByteArray(300, 'a') + R"(.mp3"})",
         "file name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.left(60).toStdString());
        const Reply r = run.Call(s, "getfile", c.body);
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
        EXPECT_TRUE(r.Error().contains(QLatin1String(c.error))) << r.Error().toStdString();
        // SaveDir stays the save folder after each refusal: a getfile path does not move it.
        EXPECT_EQ(TIniFile(run.data.File("Quaver.ini")).ReadString("Options", "SaveDir", ""),
                  saveDir);
    }
    // The refused call made no folder.
    EXPECT_FALSE(QFileInfo::exists(saveDir + "/newsub"));
    // No download was started either.
    EXPECT_TRUE(run.Call(s, "downloads").Lines().isEmpty());
}

// Every row's actions through the API: resume a row kept for later, remove it, clear the
// finished ones; a path the list does not name is refused.
TEST(WebRemote, DownloadRowsAreResumedRemovedAndCleared) {
    WebRun run;
    const Session s = run.Login();
    QTcpServer silent; // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress("127.0.0.1"), 0));
    // Each song's link points at the silent server, so its download stays open until a call stops
    // it.
    const auto song = [&](const QByteArray& name) {
        TSearchResult r;
        r.FileName = name;
        r.Size = "100000";
        r.Link = "http://127.0.0.1:" + QByteArray::number(silent.serverPort()) + "/" + name;
        return r;
    };
    const QString kept = run.data.Path() + "save/kept.mp3";
    const QString gone = run.data.Path() + "save/gone.mp3";
    ASSERT_NE(run.core->Transfers().Download(song("kept.mp3"), kept), nullptr);
    ASSERT_NE(run.core->Transfers().Download(song("gone.mp3"), gone), nullptr);
    // The JSON body naming one download by path.
    const auto body = [](const QString& path) {
        return QJsonDocument(QJsonObject{{"path", path}}).toJson();
    };
    // Lists each download row as file name and state, in the list's order.
    const auto states = [&] {
        QStringList out;
        for (const QJsonValue& l : run.Call(s, "downloads").Lines())
            out << QFileInfo(l.toObject().value("path").toString()).fileName() + " " +
                       l.toObject().value("state").toString();
        return out;
    };
    // kept is set aside for later and gone aborted; the wait needs both rows in those states, kept
    // first.
    EXPECT_EQ(run.Call(s, "resumelater", body(kept)).status, 200);
    EXPECT_EQ(run.Call(s, "abort", body(gone)).status, 200);
    ASSERT_TRUE(WaitUntil([&] {
        return states() == QStringList({"kept.mp3 resumelater", "gone.mp3 aborted"});
    }));
    // Resuming kept puts it back to connecting at once.
    EXPECT_EQ(run.Call(s, "resume", body(kept)).status, 200);
    EXPECT_TRUE(states().first().startsWith("kept.mp3 connecting"))
        << states().join(",").toStdString();
    // Not stopped: neither resumed again nor removed.
    EXPECT_EQ(run.Call(s, "resume", body(kept)).status, 400);
    EXPECT_EQ(run.Call(s, "remove", body(kept)).status, 400);
    // A path no row names is 400.
    EXPECT_EQ(run.Call(s, "resume", body(run.data.Path() + "save/other.mp3")).status, 400);

    // clear removes the stopped rows that are done with, here only the aborted one, so the count
    // is 1 and kept stays.
    const Reply cleared = run.Call(s, "clear");
    ASSERT_EQ(cleared.status, 200) << cleared.body.toStdString();
    ASSERT_EQ(cleared.Lines().size(), 1);
    EXPECT_EQ(cleared.Lines().at(0).toObject().value("type").toString(), "cleared");
    EXPECT_EQ(cleared.Lines().at(0).toObject().value("count").toInt(), 1);
    // Set aside again, kept is the only row left.
    EXPECT_EQ(run.Call(s, "resumelater", body(kept)).status, 200);
    ASSERT_TRUE(WaitUntil([&] { return states() == QStringList({"kept.mp3 resumelater"}); }));
    // Removing a row set aside empties the list.
    EXPECT_EQ(run.Call(s, "remove", body(kept)).status, 200);
    EXPECT_TRUE(states().isEmpty());
    // The partial file stays for whoever wants it.
    EXPECT_TRUE(QFileInfo::exists(kept + ".part"));
}

TEST(WebRemote, ARequestBeyondItsShareClosesTheConnectionOnly) {
    WebRun run;
    const Session s = run.Login();
    // A 1 MiB say goes over the 256 KiB cap and gets no 200; the next call, on a new connection,
    // still works.
    const Reply r = run.Call(s, "say", "{\"text\":\"" + QByteArray(1024 * 1024, 'x') + "\"}");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(run.Call(s, "status").status, 200);
}

TEST(WebRemote, HostAndOriginMustBeTheRemotesOwn) {
    WebRun run;
    const Session s = run.Login();
    const QByteArray port = QByteArray::number(run.Port());
    struct Case {
        QByteArray host;
        int status;
    };
    // The remote's own address, localhost and the two configured names in any case pass; another
    // name, a longer port with a 1 before it, no port or an empty Host are 421, for the page and
    // the API alike.
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"quaver.home.lan:" + port, 200},
        {"OTHER.lan:" + port, 200},
        {"attacker.example:" + port, 421},
        {"127.0.0.1:1" + port, 421},
        {"127.0.0.1", 421},
        {"", 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        EXPECT_EQ(run.Http("GET", "/", {}, {}, c.host).status, c.status);
        EXPECT_EQ(run.Http("POST", "/api/status", "{}",
                           {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}}, c.host)
                      .status,
                  c.status);
    }
    // A page of another site posting with the browser's cookie gives itself away by its Origin.
    const Reply foreign = run.Http(
        "POST", "/api/status", "{}",
        {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}, {"Origin", "http://attacker.example"}});
    EXPECT_EQ(foreign.status, 403);
    // An Origin of the remote's own address passes, so it is a foreign Origin that is refused, not
    // any Origin.
    EXPECT_EQ(
        run.Http(
               "POST", "/api/status", "{}",
               {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}, {"Origin", "http://" + run.Host()}})
            .status,
        200);
}

TEST(WebRemote, ServesOnlyThePageFilesWithTheirTypesAndGuards) {
    WebRun run;
    struct Case {
        QByteArray method;
        QByteArray path;
        int status;
        QByteArray type;
    };
    // Raw and percent-encoded dot segments are both 404, and so is the web folder used as a path
    // prefix; POST on the page, GET on a call and DELETE are 405, and events without a WebSocket
    // upgrade are 400.
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/index.html", 200, "text/html; charset=utf-8"},
        {"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/style.css", 404, ""}, // listed, but not in this folder
        {"GET", "/secret.txt", 404, ""},
        {"GET", "/../Quaver.ini", 404, ""},
        {"GET", "/%2e%2e/Quaver.ini", 404, ""},
        {"GET", "/web/index.html", 404, ""},
        {"POST", "/", 405, ""},
        {"GET", "/api/nosuch", 404, ""},
        {"GET", "/api/status", 405, ""},
        {"GET", "/api/events", 400, ""},
        {"DELETE", "/api/status", 405, ""},
    };
    // Every request goes on a connection of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.path.toStdString());
        const Reply r = run.Http(c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        if (!c.type.isEmpty()) EXPECT_EQ(r.Header("Content-Type"), c.type);
        // Every answer, errors included, carries the same guard headers.
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
        EXPECT_TRUE(r.Header("Content-Security-Policy").startsWith("default-src 'self'"));
        // No body, on any path, includes secret.txt's text.
        EXPECT_FALSE(r.body.contains("not served"));
    }
    EXPECT_EQ(run.Http("GET", "/").body, "<!doctype html><title>Quaver</title>");
}

namespace {

// A WebSocket client to /api/events, every message kept.
struct EventClient {
    // origin goes to QWebSocket as the Origin of the handshake and host overrides the URL's; open
    // returns at once, so tests wait on messages or closed.
    EventClient(const WebRun& run, const QByteArray& cookie, const QByteArray& origin = {},
                const QByteArray& host = {})
        : socket(QString::fromLatin1(origin)) {
        // Messages and the close are recorded from the event loop, so a test must spin it, as
        // WaitUntil does, to see them.
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& m) { messages << m; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        QNetworkRequest request(
            QUrl("ws://127.0.0.1:" + QString::number(run.Port()) + "/api/events"));
        // Without a cookie the handshake goes without a session.
        if (!cookie.isEmpty()) request.setRawHeader("Cookie", cookie);
        if (!host.isEmpty()) request.setRawHeader("Host", host);
        socket.open(request);
    }
    QWebSocket socket;
    QStringList messages;
    bool closed = false;
};

} // namespace

TEST(WebRemote, EventsReachTheSocketButAnswersStayWithTheirCaller) {
    WebRun run;
    const Session s = run.Login();
    EventClient client(run, s.cookie);
    // The first message on a good socket is the hello.
    ASSERT_TRUE(WaitUntil([&] { return !client.messages.isEmpty(); }, 10000));
    EXPECT_EQ(client.messages.value(0), R"({"type":"hello"})");

    // A command typed at the console answers there only; a web call answers its caller only.
    QList<QByteArray> typed;
    // A typed status answers through its own writer only, one line.
    run.console->HandleLine("status", [&typed](const QByteArray& l) { typed << l; });
    ASSERT_EQ(typed.size(), 1);
    EXPECT_TRUE(typed[0].startsWith("status\t"));
    // A web call answers its caller, so taking eventsBefore after it shows no lines of that answer
    // were broadcast.
    EXPECT_EQ(run.Call(s, "web", "{}").status, 200);
    const qsizetype eventsBefore = run.events.size();

    // The online signal makes the console emit "online\t7", which the fixture broadcasts; the
    // socket gets it as JSON with count before type.
    emit run.core->Directory().OnlineUsersChanged(7);
    ASSERT_TRUE(WaitUntil([&] { return client.messages.size() >= 2; }, 10000));
    // A short extra spin so a stray second message would show in the exact comparison.
    SpinFor(100);
    EXPECT_EQ(client.messages,
              QStringList({R"({"type":"hello"})", R"({"count":7,"type":"online"})"}));
    // ...and on stdout as ever.
    EXPECT_EQ(run.events.mid(eventsBefore), QList<QByteArray>({"online\t7"}));

    // Logging out ends the session's event stream.
    EXPECT_EQ(run.Call(s, "logout").status, 200);
    // The socket is closed within ten seconds of the logout.
    EXPECT_TRUE(WaitUntil([&] { return client.closed; }, 10000));
}

TEST(WebRemote, TheScanOfALoginMadeOnTheWebReachesTheSocket) {
    WebRun run;
    const Session s = run.Login();
    EventClient client(run, s.cookie);
    ASSERT_TRUE(WaitUntil([&] { return !client.messages.isEmpty(); }, 10000));
    // An empty music folder, so the scan the login starts finds 0 songs.
    QDir().mkpath(run.data.Path() + "music");
    const QByteArray body = R"({"nick":"ann","password":"secret","connection":7,"folder":")" +
                            (run.data.Path() + "music").toUtf8() + "\"}";
    const Reply login = run.Call(s, "login", body);
    EXPECT_EQ(login.status, 200) << login.body.toStdString();
    QJsonObject scan;
    // Waits up to twenty seconds for a scan message among all received; the last one wins.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const QString& m : client.messages) {
                const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
                if (o.value("type") == QLatin1String("scan")) scan = o;
            }
            return !scan.isEmpty();
        },
        20000))
        << client.messages.join('\n').toStdString();
    // songs must be a JSON number, not a string.
    EXPECT_TRUE(scan.value("songs").isDouble());
    EXPECT_EQ(scan.value("songs").toInt(), 0);
    EXPECT_EQ(TIniFile(run.data.File("Quaver.ini")).ReadString("Options", "NickName", ""), "ann");
}

TEST(WebRemote, SilentConnectionsAreClosedButQuietEventSocketsStay) {
    WebRun run;
    const Session s = run.Login();
    EventClient events(run, s.cookie);
    ASSERT_TRUE(WaitUntil([&] { return !events.messages.isEmpty(); }, 10000));
    // silent connects and sends nothing; halfway sends a head promising ten bytes of body and then
    // one byte.
    QTcpSocket silent, halfway;
    silent.connectToHost(QHostAddress("127.0.0.1"), run.Port());
    halfway.connectToHost(QHostAddress("127.0.0.1"), run.Port());
    ASSERT_TRUE(silent.waitForConnected(5000) && halfway.waitForConnected(5000));
    // Both are closed within the one-second idle limit, though neither finished a request.
    halfway.write("POST /api/status HTTP/1.1\r\nHost: " + run.Host() +
                  "\r\nContent-Length: 10\r\n\r\n{");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return silent.state() == QAbstractSocket::UnconnectedState &&
                   halfway.state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    SpinFor(500); // the event socket has been quiet for longer than a connection may be
    EXPECT_FALSE(events.closed);
    // An event still reaches the socket after the quiet.
    emit run.core->Directory().OnlineUsersChanged(2);
    EXPECT_TRUE(WaitUntil([&] { return events.messages.size() >= 2; }, 10000));
}

TEST(WebRemote, ClosedConnectionsAndEventSocketsFreeTheirPlaces) {
    WebRun run(3);
    const Session s = run.Login();
    // Six rounds, twice the limit of three, so places not given back would run out before the end.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EventClient client(run, s.cookie);
        ASSERT_TRUE(WaitUntil([&] { return !client.messages.isEmpty(); }, 10000));
        client.socket.close();
        // The client must see the close and the remote count no sockets before the next round.
        ASSERT_TRUE(
            WaitUntil([&] { return client.closed && run.remote->SocketCount() == 0; }, 10000));
        // Its place is free again soon (the connection goes once the WebSocket has gone).
        ASSERT_TRUE(WaitUntil([&] { return run.Call(s, "status").status == 200; }, 10000));
    }
    // Beyond the limit a connection is closed at once, and the others keep working.
    QTcpSocket held[3];
    // Three held connections fill every place.
    for (QTcpSocket& h : held) {
        h.connectToHost(QHostAddress("127.0.0.1"), run.Port());
        ASSERT_TRUE(h.waitForConnected(5000));
    }
    SpinFor(100);
    // A call then gets status 0: its connection is closed with no answer.
    EXPECT_EQ(run.Call(s, "status").status, 0);
    // Dropping the held connections frees the places again.
    for (QTcpSocket& h : held)
        h.abort();
    EXPECT_TRUE(WaitUntil([&] { return run.Call(s, "status").status == 200; }, 10000));
}

TEST(WebRemote, EventSocketsWithoutSessionOrFromElsewhereAreClosedUnheard) {
    WebRun run;
    const Session s = run.Login();
    const QByteArray port = QByteArray::number(run.Port());
    // No cookie, a forged cookie, a foreign Origin and a foreign Host are refused; the last client
    // has a session and the remote's own Origin.
    EventClient noCookie(run, {});
    EventClient forged(run, "quaver_session=forged");
    EventClient foreign(run, s.cookie, "http://attacker.example");
    EventClient rebound(run, s.cookie, {}, "attacker.example:" + port);
    EventClient good(run, s.cookie, "http://127.0.0.1:" + port);
    // Each bad socket is closed within ten seconds.
    for (EventClient* c : {&noCookie, &forged, &foreign, &rebound})
        EXPECT_TRUE(WaitUntil([c] { return c->closed; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return !good.messages.isEmpty(); }, 10000));
    emit run.core->Directory().OnlineUsersChanged(3);
    ASSERT_TRUE(WaitUntil([&] { return good.messages.size() >= 2; }, 10000));
    for (EventClient* c : {&noCookie, &forged, &foreign, &rebound}) {
        EXPECT_TRUE(c->messages.isEmpty()) << c->messages.join(' ').toStdString();
        // None heard anything, not even the hello, and each was closed with the policy-violated
        // code.
        EXPECT_EQ(c->socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }
    EXPECT_FALSE(good.closed);
    // Only the good socket is counted.
    EXPECT_EQ(run.remote->SocketCount(), 1);
}

TEST(WebRemote, PageFilesAreGzippedTaggedAndRevalidated) {
    WebRun run;
    // Big enough for gzip to pay.
    QByteArray script = "'use strict';\n";
    for (int i = 0; i < 200; ++i)
        script += "console.log('line " + QByteArray::number(i) + " of the page script');\n";
    // app.js is rewritten after the fixture started, and the new text must be what is served.
    run.data.Write("web/app.js", script);

    const Reply plain = run.Http("GET", "/app.js");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, script);
    // Without Accept-Encoding the file comes plain; no-cache makes the browser ask again before
    // each use.
    EXPECT_TRUE(plain.Header("Content-Encoding").isEmpty());
    EXPECT_EQ(plain.Header("Cache-Control"), "no-cache");
    // A quoted tag longer than 8 bytes.
    const QByteArray tag = plain.Header("ETag");
    EXPECT_TRUE(tag.startsWith('"') && tag.endsWith('"') && tag.size() > 8) << tag.toStdString();

    // A list that includes gzip gets gzip, with Vary set and Content-Length of the packed body,
    // under a quarter of the plain size.
    const Reply packed = run.Http("GET", "/app.js", {}, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding");
    EXPECT_LT(packed.body.size(), script.size() / 4);
    EXPECT_EQ(packed.Header("Content-Length").toLongLong(), packed.body.size());
    // The body is a whole gzip stream of the file.
    QByteArray unpacked(script.size() + 16, Qt::Uninitialized);
    z_stream z{};
    // windowBits of 15 + 16 makes zlib decode the gzip wrapper only.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.body.constData()));
    z.avail_in = uInt(packed.body.size());
    z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    z.avail_out = uInt(unpacked.size());
    // Z_STREAM_END from one call means the stream is whole, not cut short.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    unpacked.truncate(qsizetype(z.total_out));
    inflateEnd(&z);
    EXPECT_EQ(unpacked, script);
    const QByteArray packedTag = packed.Header("ETag");
    // The packed copy has a tag of its own, different from the plain one.
    EXPECT_NE(packedTag, tag);

    // A copy the browser holds is confirmed without a body; a stale one gets the file.
    struct Case {
        QByteArray ifNoneMatch;
        QByteArray encoding;
        int status;
    };
    // The exact tag, the gzip tag with gzip, the weak W/ form, a list holding the tag, and * are
    // each 304; an unknown tag is 200, and with gzip;q=0 the body comes plain.
    const Case cases[] = {
        {tag, "", 304},
        {packedTag, "gzip", 304},
        {"W/" + tag, "", 304},
        {"\"old\", " + packedTag, "gzip", 304},
        {"*", "", 304},
        {"\"old\"", "", 200},
        {"\"old\"", "gzip;q=0", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch.toStdString() + " / " + c.encoding.toStdString());
        QList<QPair<QByteArray, QByteArray>> headers = {{"If-None-Match", c.ifNoneMatch}};
        if (!c.encoding.isEmpty()) headers.append({"Accept-Encoding", c.encoding});
        const Reply r = run.Http("GET", "/app.js", {}, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.Header("ETag").isEmpty());
        // A 304 has no body, yet still carries a tag.
        if (c.status == 304) {
            EXPECT_TRUE(r.body.isEmpty());
        } else {
            EXPECT_EQ(r.body, script); // q=0 refuses gzip
        }
    }

    // An edited file is a new version: the old tag no longer holds.
    SpinFor(20);
    run.data.Write("web/app.js", script + "// edited\n");
    // The old tag no longer matches after the edit, so a full 200 comes with the new text and a
    // new tag.
    const Reply edited = run.Http("GET", "/app.js", {}, {{"If-None-Match", tag}});
    EXPECT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body, script + "// edited\n");
    EXPECT_NE(edited.Header("ETag"), tag);
}

TEST(WebRemote, AKeepAliveSendsTheUsersThatChangedOnly) {
    WebRun run;
    TOnlineUsers& online = run.core->Directory().OnlineUsers();
    ASSERT_TRUE(online.AddUser("x#dj#r#127.0.0.1#450#1#9#6"));
    ASSERT_TRUE(online.AddUser("x#ann#r#127.0.0.2#451#2#19#7"));
    const Session s = run.Login();
    EventClient client(run, s.cookie);
    ASSERT_TRUE(WaitUntil([&] { return !client.messages.isEmpty(); }, 10000));

    // Each message after index from as type:nick, sorted so the order of sending does not matter;
    // a message without a nick gives "online:".
    const auto typesAfter = [&](qsizetype from) {
        QStringList seen;
        for (const QString& m : client.messages.mid(from)) {
            const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
            seen << o.value("type").toString() + ":" + o.value("nick").toString();
        }
        seen.sort();
        return seen;
    };
    // Nothing changed: the count only.
    qsizetype before = client.messages.size();
    // The same two users and count: one online message and no user messages.
    emit run.core->Directory().OnlineUsersChanged(2);
    ASSERT_TRUE(WaitUntil([&] { return client.messages.size() > before; }, 10000));
    SpinFor(100);
    EXPECT_EQ(typesAfter(before), QStringList({"online:"}));

    // ann shares more, cy came, dj went.
    online.Clear();
    ASSERT_TRUE(online.AddUser("x#ann#r#127.0.0.2#900#5#19#7"));
    ASSERT_TRUE(online.AddUser("x#cy#r#127.0.0.3#452#1#1#7"));
    // After the list is rebuilt, the change sends online plus one message per new or changed user
    // and one per user gone: four here.
    before = client.messages.size();
    emit run.core->Directory().OnlineUsersChanged(2);
    // Waits for four, then spins a little so a fifth would show.
    ASSERT_TRUE(WaitUntil([&] { return client.messages.size() >= before + 4; }, 10000));
    SpinFor(100);
    EXPECT_EQ(typesAfter(before), QStringList({"online:", "user:ann", "user:cy", "usergone:dj"}));
    for (const QString& m : client.messages.mid(before)) {
        const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
        // ann's message carries the new 900.
        if (o.value("nick") == QLatin1String("ann")) EXPECT_EQ(o.value("songs").toInt(), 900);
    }
}

namespace {

// exitCode stays -1 when the program did not start or did not end in time.
struct Program {
    int exitCode = -1;
    QByteArray out, err;
};

// Removes the display variables and QUAVER_HOME from the inherited environment and points HOME and
// XDG_DATA_HOME into the temporary folder.
QProcessEnvironment NoDisplay(const TempFolder& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUAVER_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home.Path() + "home");
    env.insert("XDG_DATA_HOME", home.Path() + "data");
    return env;
}

// Writes input, then closes stdin, so a program reading to the end of its input sees it end.
Program RunQuaver(const TempFolder& home, const QStringList& args, const QByteArray& input,
                  const QString& qtPlatform = QString()) {
    QProcess p;
    QProcessEnvironment env = NoDisplay(home);
    // Sets QT_QPA_PLATFORM back only when asked, e.g. offscreen for cases run without --headless.
    if (!qtPlatform.isEmpty()) env.insert("QT_QPA_PLATFORM", qtPlatform);
    p.setProcessEnvironment(env);
    p.start(BuiltProgram("quaver"), args);
    Program run;
    // A program that does not start or finish in time gives exitCode -1 and no output; one that
    // runs past 30 seconds is killed.
    if (!p.waitForStarted(10000)) return run;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return run;
    }
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

} // namespace

TEST(WebRemoteProgram, SetWebPasswordStoresOnlyAHash) {
    TempFolder home;
    const QString data = home.Path() + "q";
    // The password comes on stdin, ended by a newline.
    const Program set = RunQuaver(home, {"--set-web-password", "--home", data}, "open sesame\n");
    EXPECT_EQ(set.exitCode, 0) << set.err.toStdString();
    const QString stored = WebPassword::Stored(TIniFile(data + "/Quaver.ini"));
    // The stored text's second '$'-separated field must read as a number of at least 100000.
    EXPECT_TRUE(stored.startsWith("pbkdf2-sha256$"));
    EXPECT_GE(stored.split('$').value(1).toInt(), 100000);
    EXPECT_TRUE(WebPassword::Verify("open sesame", stored));
    // The plain password appears in neither the ini nor either output.
    EXPECT_FALSE(ReadFileBytes(data + "/Quaver.ini").contains("sesame"));
    EXPECT_FALSE(set.out.contains("sesame"));
    EXPECT_FALSE(set.err.contains("sesame"));

    // An empty password is refused and the stored one kept.
    for (const QByteArray& input : {QByteArray("\n"), QByteArray()}) {
        // A bare newline and no input at all are both refused with a message, and the stored hash
        // stays.
        const Program empty = RunQuaver(home, {"--set-web-password", "--home", data}, input);
        EXPECT_NE(empty.exitCode, 0);
        EXPECT_FALSE(empty.err.isEmpty());
        EXPECT_EQ(WebPassword::Stored(TIniFile(data + "/Quaver.ini")), stored);
    }
}

TEST(WebRemoteProgram, WebOptionErrorsEndBeforeAnythingStarts) {
    TempFolder home;
    QTcpServer taken;
    // A port held by this test, so --web on it cannot listen.
    ASSERT_TRUE(taken.listen(QHostAddress("127.0.0.1"), 0));
    const QString takenAddress = "127.0.0.1:" + QString::number(taken.serverPort());
    struct Case {
        QStringList args;
        QString platform;
        int exitCode;
        const char* message;
    };
    // Bad or misplaced options end with 2, failures while starting with 1; cases without
    // --headless run on the offscreen platform.
    const Case cases[] = {
        {{"--headless", "--web", "nonsense"}, {}, 2, "--web"},
        {{"--headless", "--web", "127.0.0.1:70000"}, {}, 2, "--web"},
        {{"--headless", "--web"}, {}, 2, "--web needs a value"},
        {{"--web", "8080"}, "offscreen", 2, "--web needs --headless"},
        {{"--headless", "--web", takenAddress}, {}, 1, "cannot listen"},
        {{"--web-tls-cert", "web.pem"}, "offscreen", 2, "--web-tls-cert needs --headless"},
        {{"--headless", "--web-tls-key"}, {}, 2, "--web-tls-key needs a value"},
        // Never plain HTTP in place of TLS that cannot be had.
        {{"--headless", "--web", "127.0.0.1:0", "--web-tls-cert", home.File("none.pem"),
          "--web-tls-key", home.File("none.key")},
         {},
         1,
         "cannot use the TLS certificate"},
        {{"--headless", "--web", "127.0.0.1:0", "--web-tls-cert", home.File("none.pem")},
         {},
         1,
         "both a certificate and its key"},
        {{"--headless", "--web-tls-cert", "a.pem", "--web-tls-key", "a.key"},
         {},
         1,
         "need a web remote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Every case shares one home and bind address.
        const QStringList args =
            QStringList{"--home", home.Path() + "q", "--bind", ProcessLoopbackAddress()} + c.args;
        const Program run = RunQuaver(home, args, "", c.platform);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
        // No case printed ready.
        EXPECT_FALSE(run.out.contains("ready")) << run.out.toStdString();
    }
    // --help lists the web options.
    const Program help = RunQuaver(home, {"--help"}, "");
    EXPECT_TRUE(help.out.contains("--web ADDR:PORT"));
    EXPECT_TRUE(help.out.contains("--set-web-password"));
    EXPECT_TRUE(help.out.contains("--web-tls-cert FILE"));
}

TEST(WebRemoteProgram, AFirstStartMakesAPasswordAndServesWithIt) {
    TempFolder home;
    const QString data = home.Path() + "q";
    QProcess p;
    p.setProcessEnvironment(NoDisplay(home));
    p.start(BuiltProgram("quaver"), {"--headless", "--home", data, "--bind",
                                     ProcessLoopbackAddress(), "--web", "127.0.0.1:0"});
    ASSERT_TRUE(p.waitForStarted(10000));
    QByteArray err;
    // Collects stderr until the remote's address line appears, up to twenty seconds.
    ASSERT_TRUE(WaitUntil(
        [&] {
            err += p.readAllStandardError();
            return err.contains("web remote on http://");
        },
        20000))
        << err.toStdString();
    const qsizetype at = err.indexOf("web remote password: ");
    ASSERT_GE(at, 0);
    // The password is the rest of its line after "web remote password: ", 21 characters.
    const QByteArray password = err.mid(at + 21, err.indexOf('\n', at) - at - 21);
    EXPECT_GE(password.size(), 16);
    const qsizetype portAt = err.indexOf("http://127.0.0.1:") + 17;
    const quint16 port = quint16(err.mid(portAt, err.indexOf('/', portAt) - portAt).toUInt());
    ASSERT_NE(port, 0);
    // The printed password verifies against the stored hash, and its plain text is not in the ini.
    EXPECT_TRUE(WebPassword::Verify(QString::fromUtf8(password),
                                    WebPassword::Stored(TIniFile(data + "/Quaver.ini"))));
    EXPECT_FALSE(ReadFileBytes(data + "/Quaver.ini").contains(password));

    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray body = "{\"password\":\"" + password + "\"}";
    const Reply login = RawHttp(port, "POST /api/login HTTP/1.1\r\nHost: " + host +
                                          "\r\nConnection: close\r\nContent-Length: " +
                                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(login.status, 200);
    // The cookie is HttpOnly, SameSite=Strict and for the whole site.
    const QByteArray cookie = login.Header("Set-Cookie");
    EXPECT_TRUE(cookie.contains("HttpOnly"));
    EXPECT_TRUE(cookie.contains("SameSite=Strict"));
    EXPECT_TRUE(cookie.contains("Path=/"));
    // An empty body with Content-Length 0 is accepted as no fields.
    const Reply status =
        RawHttp(port, "POST /api/status HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nCookie: " + cookie.left(cookie.indexOf(';')) +
                          "\r\nX-CSRF-Token: " + login.Json().value("csrf").toString().toLatin1() +
                          "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.Lines().at(0).toObject().value("type").toString(), "status");

    // A typed status and a quit on stdin end the program with 0.
    p.write("status\nquit\n");
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    // Counts status lines at a line start: those after a newline, plus one if the output begins
    // with one.
    const QByteArray out = p.readAllStandardOutput();
    // The web call's answer went to its caller, not to stdout; the typed one did.
    EXPECT_EQ(out.count("\nstatus\t") + (out.startsWith("status\t") ? 1 : 0), 1)
        << out.toStdString();
    // A second start keeps the stored password and does not print one.
    p.start(BuiltProgram("quaver"), {"--headless", "--home", data, "--bind",
                                     ProcessLoopbackAddress(), "--web", "127.0.0.1:0"});
    // A second start with the same home and a stored password.
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write("quit\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(20000));
    // No password is printed when one is already stored.
    EXPECT_FALSE(p.readAllStandardError().contains("web remote password:"));
}
