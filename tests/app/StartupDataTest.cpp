/*
 * Tests InitPages, which reads the encrypted Quaver.dat line by line into the directory address
 * and the web search base. A file that is too short or has a non-integer in a numeric line is
 * logged to ErrorLog.txt and leaves the address empty. A missing or empty file instead tells the
 * person through the interface. A file built by the shipped tool reads back the values it was
 * given.
 */
#include "app/StartupData.h"

#include "base/Crypt.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// The exact message shown when Quaver.dat is missing or empty.
const char kMissingMessage[] = "Couldn't find Quaver.dat. Please reinstall Orlo's Quaver.";

// A Quaver.dat of the first count lines of a well-formed file.
QByteArray DatFile(int count, const QByteArray& line0 = "400", const QByteArray& line3 = "0") {
    const QByteArray lines[] = {line0,
                                "x",
                                "x",
                                line3,
                                "x",
                                "x",
                                "http://web/?q=",
                                "x",
                                "x",
                                "http://dir.example:9000",
                                "extra",
                                "extra"};
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += EnCrypt(lines[i]) + "\r\n";
    return out;
}

// True when InitPages wrote its error entry to the log.
bool Logged(const TempDataFolder& data) {
    return ReadFileBytes(data.File("ErrorLog.txt")).contains("Error in function:\tInitPages\r\n");
}

} // namespace

TEST(InitPages, ByLineCount) {
    struct Case {
        int lines;
        const char* server;
        const char* web;
        bool logged;
    } cases[] = {
        {1, "", "", true},
        {6, "", "", true}, // line 6 itself is missing
        {7, kDefaultServerAddress, "http://web/?q=", false},
        {9, kDefaultServerAddress, "http://web/?q=", false},
        {10, "http://dir.example:9000", "http://web/?q=", false},
        {12, "http://dir.example:9000", "http://web/?q=", false},
    };
    for (const Case& c : cases) {
        TempDataFolder data;
        FakeUserInterface ui;
        const TStartupData d = InitPages(data.Write("Quaver.dat", DatFile(c.lines)), &ui);
        EXPECT_EQ(d.ServerAddress, QString(c.server)) << c.lines << " lines";
        EXPECT_EQ(d.WebSearchBase, QString(c.web)) << c.lines << " lines";
        EXPECT_EQ(Logged(data), c.logged) << c.lines << " lines";
        EXPECT_TRUE(ui.calls.isEmpty()) << c.lines << " lines";
    }
}

TEST(InitPages, MissingOrEmptyFileTellsThePerson) {
    TempDataFolder data;
    // A missing file and an empty one give the same message and no log entry.
    for (const QString& path : {data.File("Quaver.dat"), data.Write("empty.dat", "")}) {
        FakeUserInterface ui;
        const TStartupData d = InitPages(path, &ui);
        EXPECT_TRUE(d.ServerAddress.isEmpty());
        EXPECT_EQ(ui.Messages(), QStringList({kMissingMessage}));
    }
    EXPECT_FALSE(Logged(data));
    // A null interface is accepted, and the result is still empty.
    EXPECT_TRUE(InitPages(data.File("Quaver.dat"), nullptr).ServerAddress.isEmpty());
}

TEST(InitPages, NonNumericOrGarbageLinesLeaveTheAddressEmpty) {
    QByteArray garbage;
    // 4000 varied bytes that do not form a valid file.
    for (int i = 0; i < 4000; ++i)
        garbage += char((i * 7919) % 251);
    const QByteArray files[] = {
        DatFile(10, "four"),        // line 0 not a number
        DatFile(10, "400", "1.5"),  // line 3 not a number
        DatFile(10, "99999999999"), // beyond an integer
        garbage,
        QByteArray(5000, '\n'), // lines, all empty
    };
    for (const QByteArray& bytes : files) {
        TempDataFolder data;
        FakeUserInterface ui;
        const TStartupData d = InitPages(data.Write("Quaver.dat", bytes), &ui);
        EXPECT_TRUE(d.ServerAddress.isEmpty()) << bytes.left(20).toHex().constData();
        // Each bad file is logged rather than shown.
        EXPECT_TRUE(Logged(data));
    }
}

TEST(InitPages, ShippedFileAndTool) {
    const TStartupData shipped = InitPages(FixturePath("../data/Quaver.dat"), nullptr);
    EXPECT_EQ(shipped.ServerAddress, "http://127.0.0.1:8040");
    EXPECT_FALSE(shipped.WebSearchBase.isEmpty());

    // The tool test needs perl and is skipped without it.
    if (QStandardPaths::findExecutable("perl").isEmpty()) GTEST_SKIP() << "no perl";
    TempDataFolder data;
    const QString out = data.File("Quaver.dat");
    QProcess tool;
    // The tool writes a file for the given web search base and address; reading it back must give
    // both values and no error.
    tool.start("perl", {FixturePath("../tools/make-quaver-dat"), "-o", out, "--web-search",
                        "http://search.example/find?", "http://10.1.2.3:8123"});
    // Waits up to 30 seconds for the tool.
    ASSERT_TRUE(tool.waitForFinished(30000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
    const TStartupData made = InitPages(out, nullptr);
    EXPECT_EQ(made.ServerAddress, "http://10.1.2.3:8123");
    EXPECT_EQ(made.WebSearchBase, "http://search.example/find?");
    EXPECT_FALSE(Logged(data));
}
