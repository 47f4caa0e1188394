// The web remote's tables: JSON calls to console command lines, printed lines to JSON objects,
// paths from the browser, the Host rule, sessions and the stored password.
#include "web/WebCommands.h"
#include "web/WebPassword.h"
#include "web/WebSessions.h"

#include "base/IniFile.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Serializes an object as one line of JSON so it can be compared to an expected string byte for
// byte. QJsonObject keeps its keys sorted, which is why every expected string below lists its keys
// in alphabetical order.
QString Compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Each case sends a call word and a JSON body through the mapper. The call either yields the
// console's positional fields or is refused with an error containing the given fragment. Positions
// follow the console, not the JSON key order: minSpeed written first in the body still lands
// fifth.
TEST(WebCommands, MapsNamedFieldsToTheConsolesPositions) {
    struct Case {
        const char* word;
        QByteArray body;
        QStringList fields; // expected, when the call is taken
        const char* error;  // a part of the refusal, when it is not
    };
    // The body is 70 * 1024 'a' characters plus the wrapper, and the mapper refuses it with "body
    // too large".
    const QByteArray huge = "{\"text\":\"" + QByteArray(70 * 1024, 'a') + "\"}";
    // Optional fields after the last one given are dropped, but any gap before a given one becomes
    // an empty string. JSON numbers and numeric strings both become decimal text. An empty path
    // counts as absent. Missing window bounds for files default to 1 and 200, and a count above
    // 1000 is refused.
    const Case cases[] = {
        {"status", "", {"status"}, nullptr},
        {"status", "{}", {"status"}, nullptr},
        {"login",
         R"({"nick":"ann","password":"p\tw","connection":7,"folder":"/m"})",
         {"login", "ann", "p\tw", "7", "/m"},
         nullptr},
        {"search", R"({"query":"rain"})", {"search", "rain"}, nullptr},
        // A filter left out before one that is given travels empty: "keep the current choice".
        {"search",
         R"({"query":"rain","maxResults":100})",
         {"search", "rain", "", "", "", "100"},
         nullptr},
        {"search",
         R"({"minSpeed":"3","query":"a b","minBitrate":128,"minFrequency":44})",
         {"search", "a b", "128", "44", "3"},
         nullptr},
        {"download", R"({"n":2})", {"download", "2"}, nullptr},
        {"download", R"({"n":2,"path":""})", {"download", "2"}, nullptr},
        {"download", R"({"n":2,"path":"x.mp3"})", {"download", "2", "x.mp3"}, nullptr},
        {"getfile", R"({"nick":"dj","n":"4"})", {"getfile", "dj", "4"}, nullptr},
        {"fav", R"({"action":"add","nick":"dj"})", {"fav", "add", "dj"}, nullptr},
        {"web", "{}", {"web"}, nullptr},
        {"web", R"({"state":"on"})", {"web", "on"}, nullptr},
        {"wish",
         R"({"action":"add","query":"rain","auto":"auto"})",
         {"wish", "add", "rain", "", "", "", "auto"},
         nullptr},
        {"wish",
         R"({"action":"add","query":"rain","minBitrate":128,"auto":"manual"})",
         {"wish", "add", "rain", "128", "", "", "manual"},
         nullptr},
        {"wish", R"({"action":"remove","n":1})", {"wish", "remove", "1"}, nullptr},
        {"wish", R"({"action":"set","n":1,"auto":"auto"})", {"wish", "set", "1", "auto"}, nullptr},
        {"msg",
         R"({"nick":"dj","text":"line one\nline two"})",
         {"msg", "dj", "line one\nline two"},
         nullptr},
        // The web asks for a window of a user's list, a page by default.
        {"files", R"({"nick":"dj"})", {"files", "dj", "1", "200"}, nullptr},
        {"files", R"({"nick":"dj","first":401})", {"files", "dj", "401", "200"}, nullptr},
        {"files", R"({"nick":"dj","first":2,"count":1000})", {"files", "dj", "2", "1000"}, nullptr},
        {"files", R"({"nick":"dj","count":1001})", {}, "at most 1000"},
        {"files", R"({"nick":"dj","count":"all"})", {}, "at most 1000"},
        {"status", R"({"nick":"x"})", {}, "unknown field nick"},
        {"search", "{}", {}, "query is missing"},
        {"search", R"({"query":null})", {}, "query is missing"},
        {"search", R"({"query":true})", {}, "a string or a number"},
        {"search", R"({"query":["a"]})", {}, "a string or a number"},
        {"search", R"({"query":{"a":1}})", {}, "a string or a number"},
        {"search", R"({"query":"a","minBitrate":1.5})", {}, "whole number"},
        {"search", R"({"query":"a","minBitrate":1e300})", {}, "whole number"},
        {"msg", R"({"nick":"dj","text":"a\u0000b"})", {}, "NUL"},
        {"msg", R"(["dj","hi"])", {}, "JSON object"},
        {"msg", R"({"nick":"dj",)", {}, "JSON object"},
        {"say", huge, {}, "body too large"},
        {"wish", R"({"action":"drop","n":1})", {}, "add, remove or set"},
        {"wish", R"({"query":"x","auto":"auto"})", {}, "add, remove or set"},
        {"wish", R"({"action":"add","query":"x"})", {}, "auto is missing"},
        {"nosuch", "{}", {}, "unknown command"},
        {"login", R"({"nick":"a","password":"b","connection":7})", {}, "folder is missing"},
    };
    for (const Case& c : cases) {
        // Only the first 80 bytes of the body go into the trace, so the 70 KiB case does not flood
        // the failure output.
        SCOPED_TRACE(std::string(c.word) + " " + c.body.left(80).toStdString());
        const WebCommandLine line = MapWebCommand(QString::fromLatin1(c.word), c.body);
        // No case here is marked forbidden, whether it succeeds or fails; the next test shows that
        // this mark belongs to quit.
        EXPECT_FALSE(line.Forbidden);
        if (c.error) {
            // Only a fragment of the refusal is checked, so its wording can change around that
            // fragment.
            EXPECT_TRUE(line.Error.contains(QLatin1String(c.error))) << line.Error.toStdString();
        } else {
            // Success means an empty Error and exactly the expected fields, with nothing extra.
            EXPECT_EQ(line.Error, QString());
            EXPECT_EQ(line.Fields, c.fields);
        }
    }
}

TEST(WebCommands, QuitIsForbiddenAndPathFieldsAreMarked) {
    // quit is flagged Forbidden rather than given an Error. It is also left out of the advertised
    // words, so the README test below does not require it.
    const WebCommandLine quit = MapWebCommand("quit", "{}");
    EXPECT_TRUE(quit.Forbidden);
    EXPECT_FALSE(WebCommandWords().contains("quit"));

    // The path given to getfile is marked SavePath. Fields.value(PathField) must return it, so
    // PathField is an index into Fields.
    const WebCommandLine save = MapWebCommand("getfile", R"({"nick":"dj","n":1,"path":"a.mp3"})");
    EXPECT_EQ(save.Path, WebCommandLine::PathKind::SavePath);
    EXPECT_EQ(save.Fields.value(save.PathField), "a.mp3");
    // The path given to abort is marked ListedPath, a different kind from a save path, and is kept
    // exactly as given, leading slash included.
    const WebCommandLine listed = MapWebCommand("abort", R"({"path":"/x/a.mp3"})");
    EXPECT_EQ(listed.Path, WebCommandLine::PathKind::ListedPath);
    EXPECT_EQ(listed.Fields.value(listed.PathField), "/x/a.mp3");
    // With no path, PathField is -1, so callers must check it before indexing Fields.
    EXPECT_EQ(MapWebCommand("download", R"({"n":1})").PathField, -1);
}

// Known words with their expected field count become objects with named keys. Counts and sizes
// become JSON numbers, while folder, percent and rate stay strings. An unknown word, or a known
// word with the wrong number of fields, falls back to a "fields" array.
TEST(WebLines, NamedFieldsWithNumbersAsNumbers) {
    struct Case {
        QStringList fields;
        const char* json;
    };
    const Case cases[] = {
        {{"result", "3", "dj", "a.mp3", "4000000", "128", "44", "\\music"},
         R"({"file":"a.mp3","folder":"\\music","kbps":128,"khz":44,"n":3,"nick":"dj","size":4000000,"type":"result"})"},
        // A ping not measured yet stays the console's empty text.
        {{"user", "dj", "127.0.0.2", "9000", "36", "120", "DSL", ""},
         R"({"connection":"DSL","ip":"127.0.0.2","mb":120,"nick":"dj","ping":"","port":9000,"songs":36,"type":"user"})"},
        {{"download", "done", "/s/a.mp3", "100 %", "Done"},
         R"({"path":"/s/a.mp3","percent":"100 %","rate":"Done","state":"done","type":"download"})"},
        {{"download", "done", "/s/a.mp3", "100 %", "Done, damaged at 63 %", "damaged 63"},
         R"({"check":"damaged 63","path":"/s/a.mp3","percent":"100 %","rate":"Done, damaged at 63 %","state":"done","type":"download"})"},
        {{"needlogin"}, R"({"type":"needlogin"})"},
        {{"online", "12"}, R"({"count":12,"type":"online"})"},
        {{"error", "no such result: 9"}, R"({"text":"no such result: 9","type":"error"})"},
        // Unknown words and lines of another length keep their fields as a list.
        {{"newword", "a", "1"}, R"({"fields":["a","1"],"type":"newword"})"},
        {{"online"}, R"({"fields":[],"type":"online"})"},
        {{"online", "1", "2"}, R"({"fields":["1","2"],"type":"online"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.join('|').toStdString());
        // Comparing the whole compact text also proves that no unexpected keys appear.
        EXPECT_EQ(Compact(WebLineObject(c.fields)), QString::fromUtf8(c.json));
    }
}

// Builds a save folder containing three symbolic links. "escape" leads to a folder outside the
// save folder, "link.mp3" leads to an outside file that is never created, and "inner" leads back
// into "sub". Only the link that stays inside may be used.
TEST(WebPaths, StayInsideTheSaveFolder) {
    TempFolder dir;
    const QString save = dir.Path() + "save/";
    QDir().mkpath(save + "sub");
    QDir().mkpath(dir.Path() + "outside");
    // A link whose name lies inside the save folder but whose target lies outside must be refused,
    // both for files directly in it and for folders that do not exist yet under it.
    QFile::link(dir.Path() + "outside", save + "escape");
    QFile::link(dir.Path() + "outside/x.mp3", save + "link.mp3");
    QFile::link(save + "sub", save + "inner");
    struct Case {
        QString path;
        QString resolved; // relative to the save folder; empty: refused
    };
    // Dot segments are refused outright rather than normalized, even "sub/../a.mp3" and "./a.mp3",
    // which would stay inside. Doubled slashes collapse. Folders that do not exist yet
    // ("new/deeper") are accepted. Absolute, backslash, drive-letter, NUL, empty and folder-only
    // paths are all refused.
    const Case cases[] = {
        {"a.mp3", "a.mp3"},
        {"sub/a.mp3", "sub/a.mp3"},
        {"new/deeper/a.mp3", "new/deeper/a.mp3"},
        {"sub//a.mp3", "sub/a.mp3"},
        {"inner/a.mp3", "inner/a.mp3"}, // a link that stays inside
        {"../a.mp3", ""},
        {"sub/../../a.mp3", ""},
        {"sub/../a.mp3", ""},
        {"./a.mp3", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"C:\\x.mp3", ""},
        {QString("a") + QChar(0) + "b", ""},
        {"", ""},
        {"sub", ""},  // a folder
        {"sub/", ""}, // no file name
        {"escape/a.mp3", ""},
        {"escape/new/a.mp3", ""},
        {"link.mp3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString error;
        const QString got = ResolveWebSavePath(save, c.path, &error);
        // A refusal gives an empty path together with a non-empty error text.
        if (c.resolved.isEmpty()) {
            EXPECT_EQ(got, QString());
            EXPECT_FALSE(error.isEmpty());
        } else {
            // QDir::absolutePath drops the trailing slash that save carries, hence the explicit
            // '/' before the relative part.
            EXPECT_EQ(got, QDir(save).absolutePath() + '/' + c.resolved);
        }
    }
}

// A Host header passes if it names the listening address with its port, localhost with the port,
// or a listed name with any port or none. Listed names are trimmed and compared
// case-insensitively, so " media.local " matches "MEDIA.local".
TEST(WebHost, OnlyTheListeningAddressLocalhostOrListedNames) {
    WebHostRule loopback{QHostAddress("127.0.0.1"), 8080, {"home.lan", " media.local "}, {}};
    WebHostRule lan{QHostAddress("192.168.1.5"), 8080, {}, {}};
    WebHostRule any{QHostAddress(QHostAddress::Any),
                    8080,
                    {},
                    {QHostAddress("127.0.0.1"), QHostAddress("10.0.0.2"), QHostAddress("::1")}};
    WebHostRule v6{QHostAddress("::1"), 8080, {}, {}};
    struct Case {
        const WebHostRule* rule;
        QByteArray host;
        bool allowed;
    };
    const Case cases[] = {
        {&loopback, "127.0.0.1:8080", true},
        {&loopback, "localhost:8080", true},
        {&loopback, "LocalHost:8080", true},
        {&loopback, "home.lan:8080", true},
        {&loopback, "MEDIA.local:8080", true},
        {&loopback, "home.lan", true}, // through a proxy that passes the bare name
        {&loopback, "home.lan:443", true},
        {&loopback, "lan:8080", false},
        {&loopback, "localhost", false},
        {&loopback, "127.0.0.1:8081", false},
        {&loopback, "127.0.0.1", false}, // port 80
        {&loopback, "attacker.example:8080", false},
        {&loopback, "127.0.0.2:8080", false},
        {&loopback, "[::1]:8080", false},
        {&loopback, "", false},
        {&loopback, ":8080", false},
        {&loopback, "127.0.0.1:", false},
        {&loopback, "127.0.0.1:8080:1", false},
        {&loopback, "127.0.0.1:99999", false},
        {&loopback, "127.0.0.1:80x", false},
        {&lan, "192.168.1.5:8080", true},
        {&lan, "localhost:8080", false},
        {&any, "10.0.0.2:8080", true},
        {&any, "127.0.0.1:8080", true},
        {&any, "[::1]:8080", true},
        {&any, "10.0.0.3:8080", false},
        {&any, "0.0.0.0:8080", false},
        {&v6, "[::1]:8080", true},
        {&v6, "localhost:8080", true},
        {&v6, "[::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        EXPECT_EQ(WebHostAllowed(c.host, *c.rule), c.allowed);
    }
    // An empty Origin passes. Any other Origin must carry exactly the Host value after its scheme,
    // so "null" and a host followed by extra text are refused.
    EXPECT_TRUE(WebOriginAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(WebOriginAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(WebOriginAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(WebOriginAllowed("null", "127.0.0.1:8080"));
    // An https origin with no port matches a Host given without a port.
    EXPECT_TRUE(WebOriginAllowed("https://home.lan", "home.lan"));
    EXPECT_FALSE(WebOriginAllowed("https://home.lan.evil", "home.lan"));
    EXPECT_FALSE(WebOriginAllowed("http://127.0.0.1:8080.evil", "127.0.0.1:8080"));
}

TEST(WebSessions, ExpireWhenIdleAndBlockAfterFiveFailures) {
    WebSessions sessions;
    QByteArray csrf;
    // Create fills in the CSRF token and returns an id that decodes from base64url to 32 bytes.
    // Touch returns that token while the session lives and an empty array otherwise.
    const QByteArray id = sessions.Create(&csrf);
    EXPECT_EQ(QByteArray::fromBase64(id, QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_EQ(sessions.Touch(id), csrf);
    EXPECT_TRUE(sessions.Touch("x" + id).isEmpty());
    // AdvanceClock moves the sessions' clock forward in milliseconds, so idle expiry can be tested
    // without waiting.
    sessions.AdvanceClock(11LL * 3600 * 1000);
    EXPECT_EQ(sessions.Touch(id), csrf); // used: the idle time starts again
    // 12 hours and 1 ms after the last Touch the session is gone, while 11 hours was still fine.
    // So the idle limit is above 11 hours and at most 12 hours, counted from the last use.
    sessions.AdvanceClock(12LL * 3600 * 1000 + 1);
    EXPECT_TRUE(sessions.Touch(id).isEmpty());

    const QHostAddress a("10.0.0.1"), b("10.0.0.2");
    // Four failures from one address do not block it; the fifth does.
    for (int i = 0; i < 4; ++i)
        sessions.LoginFailed(a);
    EXPECT_FALSE(sessions.Blocked(a));
    sessions.LoginFailed(a);
    EXPECT_TRUE(sessions.Blocked(a));
    // Blocking is per address: b is untouched by a's failures.
    EXPECT_FALSE(sessions.Blocked(b));
    // 61 s later a is free again.
    sessions.AdvanceClock(61 * 1000);
    EXPECT_FALSE(sessions.Blocked(a));
    // Failures spread wider than a minute do not add up.
    for (int i = 0; i < 8; ++i) {
        sessions.LoginFailed(b);
        sessions.AdvanceClock(15 * 1000);
    }
    // After eight failures 15 s apart, b is expected not to be blocked.
    EXPECT_FALSE(sessions.Blocked(b));

    // Cookie pairs are split on ';' and trimmed, and names must match exactly. Several Cookie
    // headers are searched, a name that merely starts with the wanted one does not count, and the
    // result is empty when nothing matches.
    EXPECT_EQ(WebCookieValue({"a=1; quaver_session=abc ; b=2"}, "quaver_session"), "abc");
    EXPECT_EQ(WebCookieValue({"x=1", "quaver_session=def"}, "quaver_session"), "def");
    EXPECT_EQ(WebCookieValue({"quaver_sessionx=1"}, "quaver_session"), "");
}

TEST(WebSessions, KeptHashedTheyOutliveARestartUnderTheSamePasswordOnly) {
    TempFolder dir;
    const QString file = dir.File("WebSessions.dat");
    QByteArray csrf, csrf2;
    QByteArray plain, remembered, other;
    {
        WebSessions before;
        // The store is set before any Create, so every session made below is written to the file.
        // The stamp ties stored sessions to the current password.
        before.SetStore(file, "stamp-a");
        plain = before.Create(&csrf);
        // Passing true makes a remembered session. It survives idle periods that end a plain one,
        // up to about thirty days.
        remembered = before.Create(&csrf2, true);
        other = before.Create(&csrf2);
        // Removal is stored too, so "other" must not come back after the reload.
        before.Remove(other);
    }
    // The file is read only after `before` has gone out of scope.
    const QByteArray kept = ReadFileBytes(file);
    ASSERT_FALSE(kept.isEmpty());
    // Whoever reads the data folder gets no cookie that works.
    EXPECT_FALSE(kept.contains(plain));
    EXPECT_FALSE(kept.contains(remembered));

    const struct {
        const char* stamp;
        qint64 laterMs;
        bool plainLives, rememberedLives;
    } cases[] = {
        {"stamp-a", 0, true, true},
        {"stamp-a", 13LL * 3600 * 1000, false, true},      // idle for a night
        {"stamp-a", 29LL * 24 * 3600 * 1000, false, true}, // remembered: thirty days
        {"stamp-a", 31LL * 24 * 3600 * 1000, false, false},
        {"stamp-b", 0, false, false}, // the password was changed meanwhile
    };
    for (const auto& c : cases) {
        // The file as the first run left it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(kept);
        out.close();
        WebSessions after;
        // The clock moves before SetStore, so the stored sessions are judged against the later
        // time as they load. Thirteen idle hours end the plain session; 31 days end the remembered
        // one.
        after.AdvanceClock(c.laterMs);
        // A different stamp, as after a password change, drops every stored session.
        after.SetStore(file, c.stamp);
        EXPECT_EQ(!after.Touch(plain).isEmpty(), c.plainLives) << c.stamp << ' ' << c.laterMs;
        EXPECT_EQ(!after.Touch(remembered).isEmpty(), c.rememberedLives)
            << c.stamp << ' ' << c.laterMs;
        EXPECT_TRUE(after.Touch(other).isEmpty());
    }

    // Ending them all is kept too; a damaged file is no session and no crash.
    {
        WebSessions s;
        s.SetStore(file, "stamp-a");
        // RemoveAll is stored as well, so a fresh instance on the same file finds nothing.
        s.RemoveAll();
    }
    WebSessions none;
    none.SetStore(file, "stamp-a");
    EXPECT_EQ(none.Count(), 0);
    QFile bad(file);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // A header line followed by lines that do not form valid records; loading them gives zero
    // sessions rather than failing.
    bad.write("quaver-web-sessions 1\tstamp-a\nzz\t1\n" + QByteArray(70, 'a') + "\tx\ty\t1\n");
    bad.close();
    WebSessions damaged;
    damaged.SetStore(file, "stamp-a");
    EXPECT_EQ(damaged.Count(), 0);
}

TEST(WebPassword, StoresASaltedHashThatVerifies) {
    TempFolder dir;
    TIniFile settings(dir.File("Quaver.ini"));
    // 1000 rounds keep the test quick; MakeHash without a count uses 100000, as checked below.
    ASSERT_TRUE(WebPassword::Store(settings, "correct horse", 1000));
    const QString stored = WebPassword::Stored(settings);
    // The stored form is "scheme$rounds$salt$hash" with base64 parts: a 16-byte salt and a 32-byte
    // hash.
    const QStringList parts = stored.split('$');
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[0], "pbkdf2-sha256");
    EXPECT_EQ(QByteArray::fromBase64(parts[2].toLatin1()).size(), 16);
    EXPECT_EQ(QByteArray::fromBase64(parts[3].toLatin1()).size(), 32);
    EXPECT_TRUE(WebPassword::Verify("correct horse", stored));
    EXPECT_FALSE(WebPassword::Verify("correct hors", stored));
    EXPECT_FALSE(WebPassword::Verify("", stored));
    // Only the hash reaches the ini file, never the password text.
    EXPECT_FALSE(ReadFileBytes(dir.File("Quaver.ini")).contains("correct horse"));
    // Same password, new salt: a new hash.
    EXPECT_NE(WebPassword::MakeHash("correct horse", 1000),
              WebPassword::MakeHash("correct horse", 1000));
    EXPECT_TRUE(WebPassword::MakeHash("x").startsWith("pbkdf2-sha256$100000$"));

    // Verify rejects an empty value, text that is not in the four-part form, zero rounds, a salt
    // that is not base64, an unknown scheme and an oversized round count.
    for (const QString& bad : {QString(), QString("plain"), QString("pbkdf2-sha256$0$AAAA$AAAA"),
                               QString("pbkdf2-sha256$1000$!!$") + parts[3],
                               QString("md5$1000$") + parts[2] + '$' + parts[3],
                               QString("pbkdf2-sha256$99999999999$") + parts[2] + '$' + parts[3]})
        EXPECT_FALSE(WebPassword::Verify("correct horse", bad)) << bad.toStdString();

    // Generated passwords are at least 16 characters long and differ between calls.
    const QString generated = WebPassword::Generate();
    EXPECT_GE(generated.size(), 16);
    EXPECT_NE(generated, WebPassword::Generate());
}

TEST(WebDocs, EveryCallIsInTheReadmesWebRemoteTable) {
    const QString readme = QString::fromUtf8(ReadFileBytes(FixturePath("../README.md")));
    // The section runs from the "## Web remote" heading to the next "## " heading.
    const qsizetype start = readme.indexOf("\n## Web remote");
    ASSERT_GE(start, 0);
    // If no later heading exists, indexOf gives -1, the length comes out negative, and
    // QString::mid then returns the rest of the file.
    const QString section = readme.mid(start, readme.indexOf("\n## ", start + 4) - start);
    // Each advertised word must appear in backticks somewhere in that section.
    for (const QString& word : WebCommandWords())
        EXPECT_TRUE(section.contains("`" + word + "`")) << word.toStdString();
}
