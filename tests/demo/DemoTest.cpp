// The demo as a new user meets it: scripts/run without a display, in a demo folder of its own,
// driven through the console it ends in. Its helpers are checked here too.
#include "e2e/E2eProcess.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QUdpSocket>

#include <csignal>

namespace {

using Fields = QList<QByteArray>;

// What the demo takes on this machine, so a person's running demo (or anything else there) makes
// the test skip instead of fail.
QString TakenDemoAddress() {
    QTcpServer web;
    if (!web.listen(QHostAddress("127.0.0.1"), 8040)) return "127.0.0.1:8040";
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        QUdpSocket search;
        if (!search.bind(QHostAddress(QString::fromLatin1(address)), 3593,
                         QAbstractSocket::DontShareAddress))
            return QString::fromLatin1(address) + ":3593 (UDP)";
    }
    return {};
}

// The processes whose command line or environment names folder: everything the demo started
// there, since scripts/run passes QUAVER_DEMO_DIR on to what it starts.
QMap<qint64, QByteArray> ProcessesOf(const QString& folder) {
    const QByteArray name = QDir::cleanPath(folder).toUtf8();
    QMap<qint64, QByteArray> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) continue;
        const QByteArray cmdline = ReadFileBytes("/proc/" + entry + "/cmdline");
        const QByteArray environ = ReadFileBytes("/proc/" + entry + "/environ");
        if (cmdline.contains(name) || environ.contains("QUAVER_DEMO_DIR=" + name + '\0'))
            found.insert(pid, QByteArray(cmdline).replace('\0', ' ').trimmed());
    }
    return found;
}

// scripts/run in a fresh demo folder with the programs of this build. However the test ends,
// nothing of the demo outlives it.
struct Demo {
    Demo() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QUAVER_DEMO_DIR", Dir());
        env.insert("QUAVER_BUILD_DIR", QStringLiteral(QUAVER_BIN_DIR));
        env.insert("QUAVER_RUN_PREBUILT", "1");
        run = std::make_unique<Program>(FixturePath("../scripts/run"), QStringList(), env, SIGTERM);
    }
    ~Demo() {
        // End of input ends quaver and with it the script; a script that does not end is
        // interrupted, and whatever still runs after that is killed.
        if (run->process.state() != QProcess::NotRunning) {
            run->process.closeWriteChannel();
            if (!run->process.waitForFinished(30000)) {
                ::kill(pid_t(run->process.processId()), SIGTERM);
                run->process.waitForFinished(20000);
            }
        }
        for (qint64 pid : ProcessesOf(Dir()).keys())
            ::kill(pid_t(pid), SIGKILL);
    }
    QString Dir() const { return QDir::cleanPath(folder.Path()); }
    QString File(const QString& name) const { return folder.File(name); }
    // Whether a line starting with prefix was printed at any time (whatever was waited for).
    bool Printed(const QByteArray& prefix, int ms) {
        return WaitUntil(
            [&] {
                for (const QByteArray& l : run->lines)
                    if (l.startsWith(prefix)) return true;
                return false;
            },
            ms);
    }

    TempFolder folder;
    std::unique_ptr<Program> run;
};

// Downloads result row n to path and waits for its end; whether it ended done.
bool Download(Program& p, const QByteArray& n, const QString& path) {
    p.Send("download\t" + n + '\t' + path.toUtf8());
    const Fields end = p.WaitFor("download\t", [&](const Fields& f) {
        return f.value(2) == path.toUtf8() && (f.value(1) == "done" || f.value(1) == "aborted");
    });
    return end.value(1) == "done";
}

} // namespace

TEST(Demo, ShowsEveryFeatureAndLeavesNothingRunning) {
    const QString taken = TakenDemoAddress();
    if (!taken.isEmpty())
        GTEST_SKIP() << "the demo test needs " << taken.toStdString()
                     << ", which is taken (is a demo running?)";
    Demo demo;
    const Fields ready = demo.run->WaitFor("ready\t", 240000);
    ASSERT_FALSE(ready.isEmpty()) << "quaver of the demo did not start";

    // The console announces the chat server it started; the guest's server list names it.
    const QRegularExpression chatServer("^Chat server \\(ngircd\\) on 127\\.0\\.0\\.1:(\\d+)\\.");
    QString ircPort;
    for (const QByteArray& l : demo.run->lines)
        if (const auto m = chatServer.match(QString::fromUtf8(l)); m.hasMatch())
            ircPort = m.captured(1);
    EXPECT_FALSE(ircPort.isEmpty());

    // dj greets the guest in the home channel, which the guest joined by itself.
    EXPECT_TRUE(demo.Printed("chat\t#orlos\t<dj> Hi guest", 60000));

    QMap<QByteArray, Fields> users;
    EXPECT_TRUE(WaitUntil([&] { return (users = demo.run->Users()).contains("dj"); }, 60000));
    EXPECT_EQ(users.value("dj").value(2), "127.0.0.2");

    // "rain" names songs of dj and of the web catalogue alike.
    demo.run->Send("search\train");
    QList<Fields> peerRows, webRows;
    WaitUntil(
        [&] {
            peerRows.clear();
            webRows.clear();
            for (const Fields& f : demo.run->List("results", "results"))
                (f.value(2) == "The Web" ? webRows : peerRows) << f;
            return !peerRows.isEmpty() && webRows.size() >= 5;
        },
        60000);
    ASSERT_FALSE(peerRows.isEmpty()) << "no rows of dj";
    for (const Fields& f : peerRows)
        EXPECT_EQ(f.value(2), "dj");
    EXPECT_EQ(webRows.size(), 5) << "the catalogue holds five songs with \"rain\" in their names";

    // A song of dj arrives as it is in dj's shared folder.
    QDir().mkpath(demo.File("test-downloads"));
    const Fields peer = peerRows.first();
    const QString peerCopy = demo.File("test-downloads/peer.mp3");
    EXPECT_TRUE(Download(*demo.run, peer.value(1), peerCopy));
    const QByteArray peerSource =
        ReadFileBytes(demo.File("songs-dj/" + QString::fromUtf8(peer.value(3))));
    EXPECT_FALSE(peerSource.isEmpty()) << peer.value(3).constData();
    EXPECT_EQ(ReadFileBytes(peerCopy), peerSource) << peer.value(3).constData();

    // Every web row (spaces, "é", "&", "#" and quotes in the names) names a song of the
    // catalogue (its case put right by the client) and arrives as the catalogue holds it.
    const QStringList catalogue = QDir(demo.File("music")).entryList(QDir::Files);
    QSet<QString> named;
    for (const Fields& f : webRows) {
        const QString name = QString::fromUtf8(f.value(3));
        QString source;
        for (const QString& song : catalogue)
            if (song.compare(name, Qt::CaseInsensitive) == 0) source = song;
        EXPECT_FALSE(source.isEmpty()) << "not a catalogue name: " << f.value(3).constData();
        named.insert(source);
        const QString copy = demo.File("test-downloads/web-" + QString::fromUtf8(f.value(1)));
        EXPECT_TRUE(Download(*demo.run, f.value(1), copy)) << f.value(3).constData();
        EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(demo.File("music/" + source)))
            << f.value(3).constData();
    }
    EXPECT_EQ(named.size(), webRows.size()) << "two rows name the same song";

    // quit ends quaver, and the script stops everything it started.
    demo.run->Send("quit");
    ASSERT_TRUE(demo.run->process.waitForFinished(60000)) << "scripts/run did not end";
    EXPECT_EQ(demo.run->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.run->process.exitCode(), 0);
    QMap<qint64, QByteArray> left;
    EXPECT_TRUE(WaitUntil([&] { return (left = ProcessesOf(demo.Dir())).isEmpty(); }, 5000))
        << QByteArrayList(left.values()).join("; ").constData();
    QTcpServer web;
    EXPECT_TRUE(web.listen(QHostAddress("127.0.0.1"), 8040)) << "127.0.0.1:8040 is still taken";

    // The client left the demo's server list as it was written for this start.
    EXPECT_TRUE(ReadFileBytes(demo.File("guest/servers.ini"))
                    .contains("SERVER:127.0.0.1:" + ircPort.toUtf8() + "GROUP:EFnet"));
}

// scripts/demo-ini gives a settings file the keys the demo needs and keeps what a person set.
TEST(DemoSettings, MissingKeysAreAddedAndPresentOnesKept) {
    struct Case {
        const char* name;
        QByteArray before; // null: no file
        QByteArray after;
    };
    const Case cases[] = {
        {"no file", QByteArray(), "[Options]\r\nNickName=guest\r\nSearchTheWeb=1\r\n"},
        {"a key switched off by a person, in other case",
         "[Options]\r\nsearchtheweb=0\r\nNickName=me\r\n",
         "[Options]\r\nsearchtheweb=0\r\nNickName=me\r\n"},
        {"an older demo folder without the key",
         "[Options]\r\nNickName=guest\r\nWidth=700\r\n\r\n[Columns]\r\nSearchTheWeb=0\r\n",
         "[Options]\r\nNickName=guest\r\nWidth=700\r\nSearchTheWeb=1\r\n\r\n[Columns]\r\n"
         "SearchTheWeb=0\r\n"},
        {"no Options section, LF line ends", "[Columns]\nName=80\n",
         "[Columns]\r\nName=80\r\n[Options]\r\nNickName=guest\r\nSearchTheWeb=1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home;
        if (!c.before.isNull()) home.Write("Quaver.ini", c.before);
        QProcess ini;
        ini.start("perl", {FixturePath("../scripts/demo-ini"), home.File("Quaver.ini"),
                           "NickName=guest", "SearchTheWeb=1"});
        ASSERT_TRUE(ini.waitForFinished(30000));
        EXPECT_EQ(ini.exitCode(), 0) << ini.readAllStandardError().constData();
        EXPECT_EQ(ReadFileBytes(home.File("Quaver.ini")), c.after);
    }
}
