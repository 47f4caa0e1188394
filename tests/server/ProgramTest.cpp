// The quaver-directory program itself, and the www folder it ships with.
#include "ServerTestUtil.h"

#include "common/TestUtil.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Runs quaver-directory on an ephemeral port and reads the port it reports.
class RunningProgram {
public:
    // Waits up to ten seconds for either a first line or the process ending, so a program that
    // fails at startup does not stall the test; if it exited without output, the first line is
    // left empty.
    explicit RunningProgram(const QStringList& args) {
        m_process.start(BuiltProgram("quaver-directory"), args);
        WaitUntil(
            [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
            10000);
        m_firstLine = m_process.readLine().trimmed();
    }
    // Kills the program and waits for it to end, so that no server outlives its test or keeps its
    // data folder open.
    ~RunningProgram() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QByteArray FirstLine() const { return m_firstLine; }
    QProcess& Process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_firstLine;
};

// Port 0 lets the system choose a free port, which the program must report on its first line as
// three tab-separated fields: "listening", the host and the chosen port.
TEST(ProgramTest, ReportsTheBoundPortAndAnswersLoginsAndTheShippedFiles) {
    TempFolder data;
    RunningProgram program(
        {"--listen", "127.0.0.1:0", "--data", data.Path() + "db", "--expire", "60"});
    // On a wrong field count the assertion prints the whole first line, which shows what the
    // program printed instead.
    const QList<QByteArray> fields = program.FirstLine().split('\t');
    ASSERT_EQ(fields.size(), 3) << program.FirstLine().toStdString();
    EXPECT_EQ(fields[0], "listening");
    EXPECT_EQ(fields[1], "127.0.0.1");
    const quint16 port = quint16(fields[2].toUInt());
    ASSERT_NE(port, 0);

    const HttpReply login = Get(port, LoginTarget({.nick = "ann"}), "127.0.0.2");
    ASSERT_EQ(login.status, 200);
    const QList<ClientLine> lines = ParseList(UnzipEntry(login.body, "users.txt"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].address, "127.0.0.2");

    // Without --www the shipped folder is served.
    for (const QByteArray& target : {"/quaverver.txt", "/channels.txt", "/quaver/help.html",
                                     "/quaver/login.html", "/translate.html", "/"}) {
        EXPECT_EQ(Get(port, target).status, 200) << target.toStdString();
    }
}

// The music folder defaults to "music" inside the www folder; --music points it anywhere else, and
// both the song file and its catalogue link must follow.
TEST(ProgramTest, ServesTheCatalogueOfTheMusicFolder) {
    TempFolder folder;
    folder.Write("www/index.html", "home");
    folder.Write("www/music/In Www.mp3", "in www");
    folder.Write("elsewhere/Elsewhere.mp3", "elsewhere");
    struct Case {
        QStringList options;
        QByteArray song, body;
    };
    const Case cases[] = {
        // By default the music folder of the www folder.
        {{"--www", folder.Path() + "www"}, "/music/In%20Www.mp3", "in www"},
        {{"--www", folder.Path() + "www", "--music", folder.Path() + "elsewhere"},
         "/music/Elsewhere.mp3",
         "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        RunningProgram program(
            QStringList{"--listen", "127.0.0.1:0", "--data", folder.Path() + "db"} + c.options);
        // value(2) yields an empty field when the line has fewer than three, so a bad line becomes
        // port 0 and fails the assertion instead of indexing past the end.
        const quint16 port = quint16(program.FirstLine().split('\t').value(2).toUInt());
        ASSERT_NE(port, 0) << program.FirstLine().toStdString();
        const HttpReply song = Get(port, c.song);
        EXPECT_EQ(song.status, 200);
        EXPECT_EQ(song.body, c.body);
        // An empty search term lists the whole catalogue, and each song's link is its URL path
        // followed by the closing quote and bracket of the anchor.
        const HttpReply page = Get(port, "/mp3board/search?search=");
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(page.body.contains(c.song + "\">")) << page.body.constData();
    }
    QProcess help;
    help.start(BuiltProgram("quaver-directory"), {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_TRUE(help.readAllStandardOutput().contains("--music <DIR>"));
}

// Each case breaks one option: an unresolvable host, a port above 65535 and an expiry of zero. The
// valid --data is appended so that only the option under test is wrong, and each must end with a
// nonzero exit code.
TEST(ProgramTest, RefusesBadOptions) {
    TempFolder data;
    for (const QStringList& args :
         {QStringList{"--listen", "nohost:80"}, QStringList{"--listen", "127.0.0.1:99999"},
          QStringList{"--expire", "0"}}) {
        QProcess process;
        process.start(BuiltProgram("quaver-directory"), QStringList(args)
                                                            << "--data" << data.Path() + "db");
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_NE(process.exitCode(), 0) << args.join(' ').toStdString();
    }
}

TEST(ProgramTest, ShippedVersionFileAnnouncesOnlyThisVersion) {
    // Any other version would prompt every client to download it.
    const QByteArray file =
        ReadFileBytes(QStringLiteral(QUAVER_SOURCE_DATADIR) + "/www/quaverver.txt");
    int announced = 0;
    // Blank lines are skipped, so a trailing newline does not count as an entry. For a line with
    // no tab, indexOf returns -1 and left(-1) keeps the whole line.
    for (QByteArray line : file.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty()) continue;
        EXPECT_EQ(line.left(line.indexOf('\t')), "4.0");
        ++announced;
    }
    EXPECT_EQ(announced, 1);

    const QByteArray channels =
        ReadFileBytes(QStringLiteral(QUAVER_SOURCE_DATADIR) + "/www/channels.txt");
    // The file may end its lines with CRLF, and splitting on '\n' alone leaves the '\r' in place,
    // so both spellings are accepted.
    EXPECT_TRUE(channels.split('\n').contains("#orlos\r") ||
                channels.split('\n').contains("#orlos"));
}

} // namespace
