#include "base/AppUtil.h"

#include "base/DataFolder.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

TEST(Generate8RandomChars, EightLettersAToYNeverZ) {
    QSet<QChar> seen;
    QSet<QString> distinct;
    for (int i = 0; i < 4000; ++i) {
        const QString s = Generate8RandomChars();
        ASSERT_EQ(s.size(), 8) << s.toStdString();
        for (QChar c : s) {
            ASSERT_TRUE(c >= 'a' && c <= 'y') << s.toStdString();
            seen.insert(c);
        }
        distinct.insert(s);
    }
    EXPECT_EQ(seen.size(), 25); // every letter but z turns up in 32000 draws
    EXPECT_GT(distinct.size(), 3990);
}

TEST(DeleteTempFiles, FilesGoSubfoldersStay) {
    TempDataFolder data;
    TempFolder outside;
    const QString target = outside.Write("keep.mp3", "music");
    data.Write("temp/users.txt", "a");
    data.Write("temp/abcdefgh.zip", "b");
    data.Write("temp/.hidden", "c");
    data.Write("temp/sub/inner.txt", "d");
    data.Write("SharedDB.dat", "e");
    ASSERT_TRUE(QFile::link(target, data.File("temp/link.mp3")));

    DeleteTempFiles();

    EXPECT_EQ(QDir(data.File("temp"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList({"sub"}));
    EXPECT_TRUE(QFileInfo::exists(data.File("temp/sub/inner.txt")));
    EXPECT_TRUE(QFileInfo::exists(data.File("SharedDB.dat")));
    EXPECT_EQ(ReadFileBytes(target), "music"); // a link is removed, never what it points to
    QDir(data.File("temp")).removeRecursively();
    DeleteTempFiles(); // no temp folder: nothing to do
}

TEST(CallBrowser, OpensWebAndMailAddressesOnly) {
    TempDataFolder data;
    FakeUserInterface ui;
    SetShellUserInterface(&ui);
    const QString longMail = "mailto:?subject=Check out Orlo's Quaver!&body=" + QString(3000, 'b');
    struct Case {
        QString text;
        bool opened;
    } cases[] = {
        {"http://127.0.0.1:8040/quaver/help.html", true},
        {"HTTPS://example.org/translate.html", true},
        {longMail, true}, // passed whole, however long
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ui.Clear();
        CallBrowser(c.text);
        EXPECT_EQ(ui.Urls(), c.opened ? QStringList({c.text}) : QStringList())
            << c.text.left(40).toStdString();
    }
    EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")).count("Error in function:\tCallBrowser\r\n"),
              4);

    const QString song = data.Write("downloads/song.mp3", "id3");
    ShellOpen(song);
    ShellOpen(data.File("downloads/missing.mp3"));
    EXPECT_EQ(ui.Files(), QStringList({song}));
    EXPECT_TRUE(ReadFileBytes(data.File("ErrorLog.txt")).contains("\tShellOpen\r\n"));

    SetShellUserInterface(nullptr);
    CallBrowser("http://example.org/");
    EXPECT_EQ(ui.Urls(), QStringList());
}
