#include "base/IniFile.h"
#include "base/IniDocument.h"

#include "common/TestUtil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A settings file as a person might have edited it: comments, odd spacing, an unknown section,
// a key before any section, LF line ends.
const QByteArray kEdited = "; Quaver settings\n"
                           "Orphan=1\n"
                           "[Options]\n"
                           "NickName = ann \n"
                           "NickNamePwd=secret\n"
                           "  ; remember the folder\n"
                           "BaseDir=\"/home/ann/Music/\"\n"
                           "\n"
                           "[ Plugins ]\n"
                           "this line means nothing here\n"
                           "Skin=dark\n"
                           "[General_Options]\n"
                           "MaxSearchResultsIndex=2\n"
                           "MaxSearchResultsIndex=5\n";

} // namespace

TEST(IniFile, LookupFollowsWindowsRules) {
    TempFolder dir;
    const TIniFile ini(dir.Write("Quaver.ini", kEdited));
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Options", "NickName", "ann"},                    // blanks around the value dropped
        {"OPTIONS", "nickname", "ann"},                    // names compared without case
        {"Options", "NicknamePwd", "secret"},              // the key the program spells two ways
        {"Options", "BaseDir", "/home/ann/Music/"},        // one pair of quotes dropped
        {"plugins", "Skin", "dark"},                       // blanks inside the brackets
        {"General_Options", "MaxSearchResultsINdex", "2"}, // the first of two keys wins
        {"Options", "Orphan", "<default>"},                // keys before any section belong nowhere
        {"Options", "Skin", "<default>"},                  // a key of another section
        {"Plugins", "this line means nothing here", "<default>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), QString(c.expected))
            << c.section << "/" << c.key;
}

TEST(IniFile, KeySpelledTwoWaysIsOneKey) {
    TempFolder dir;
    TIniFile ini(dir.File("Quaver.ini"));
    ini.WriteString("Options", "NickNamePwd", "first");
    ini.WriteString("options", "NicknamePwd", "second");
    EXPECT_EQ(ini.ReadString("Options", "NickNamePwd", ""), "second");
    ini.WriteInteger("General_Options", "MaxSearchResultsIndex", 2);
    ini.WriteInteger("General_Options", "MaxSearchResultsINdex", 4);
    EXPECT_EQ(ini.ReadInteger("General_Options", "MaxSearchResultsIndex", -1), 4);
    // One line per key, in the spelling it was first written with.
    EXPECT_EQ(ReadFileBytes(dir.File("Quaver.ini")),
              "[Options]\r\nNickNamePwd=second\r\n\r\n"
              "[General_Options]\r\nMaxSearchResultsIndex=4\r\n");
}

TEST(IniFile, IntegersDecimalAndHex) {
    struct Case {
        const char* stored;
        int expected; // -999 stands for the default
    } cases[] = {
        {"5", 5},
        {"-7", -7},
        {"+3", 3},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"$FFFFFFFF", -1},
        {"0x7fffffff", INT_MAX},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {" 12 ", 12},
        {"0x", -999},
        {"$", -999},
        {"0x-5", -999},
        {"12abc", -999},
        {"", -999},
        {"1.5", -999},
        {"2147483648", -999},
        {"4294967295", -999},
        {"0x100000000", -999},
        {"true", -999},
        {"- 1", -999},
        {"0", 0},
    };
    TempFolder dir;
    QByteArray text = "[T]\r\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "K" + QByteArray::number(qulonglong(i)) + "=" + cases[i].stored + "\r\n";
    const TIniFile ini(dir.Write("Quaver.ini", text));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ini.ReadInteger("T", "K" + QString::number(i), -999), cases[i].expected)
            << "stored \"" << cases[i].stored << "\"";
}

TEST(IniFile, BooleansAreIntegers) {
    struct Case {
        const char* stored; // nullptr: key absent
        bool readWithFalseDefault;
        bool readWithTrueDefault;
    } cases[] = {
        {"1", true, true},
        {"0", false, false},
        {"2", true, true}, // a favourite with "2" is
                           // one
        {"-1", true, true},
        {"$0", false, false},
        {"true", false, true},
        {"", false, true},
        {nullptr, false, true},
    };
    TempFolder dir;
    QByteArray text = "[Favorites]\r\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].stored)
            text += "u" + QByteArray::number(qulonglong(i)) + "=" + cases[i].stored + "\r\n";
    const TIniFile ini(dir.Write("Quaver.ini", text));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString key = "u" + QString::number(i);
        EXPECT_EQ(ini.ReadBool("Favorites", key, false), cases[i].readWithFalseDefault)
            << key.toStdString();
        EXPECT_EQ(ini.ReadBool("Favorites", key, true), cases[i].readWithTrueDefault)
            << key.toStdString();
    }
    TIniFile w(dir.File("Quaver.ini"));
    w.WriteBool("Options", "AllowPing", true);
    w.WriteBool("Options", "Maximized", false);
    EXPECT_EQ(w.ReadString("Options", "AllowPing", ""), "1");
    EXPECT_EQ(w.ReadString("Options", "Maximized", ""), "0");
}

TEST(IniFile, TheTwoTrueFalseRules) {
    struct Case {
        const char* stored; // nullptr: key absent
        bool exactlyTrue;
        bool notFalse;
    } cases[] = {
        {"True", true, true},    {"true", false, true},   {"TRUE", false, true},
        {"False", false, false}, {"false", false, true},  {"1", false, true},
        {"", false, true},       {nullptr, false, false},
    };
    TempFolder dir;
    QByteArray text = "[Options]\r\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].stored)
            text += "P" + QByteArray::number(qulonglong(i)) + "=" + cases[i].stored + "\r\n";
    TIniFile ini(dir.Write("Quaver.ini", text));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString key = "P" + QString::number(i);
        EXPECT_EQ(ini.ReadExactlyTrue("Options", key), cases[i].exactlyTrue) << key.toStdString();
        EXPECT_EQ(ini.ReadNotFalse("Options", key), cases[i].notFalse) << key.toStdString();
    }
    ini.WriteTrueFalse("Options", "UseProxy", true);
    EXPECT_EQ(ini.ReadString("Options", "UseProxy", ""), "True");
}

TEST(IniFile, LongValuesReadAs2047Bytes) {
    TempFolder dir;
    TIniFile ini(dir.File("Quaver.ini"));
    ini.WriteString("Options", "Long", QString(3000, 'x'));
    EXPECT_EQ(ini.ReadString("Options", "Long", ""), QString(2047, 'x'));
    // The cut never leaves half a character behind: 2046 ASCII bytes and a two-byte letter.
    ini.WriteString("Options", "Long", QString(2046, 'x') + QString::fromUtf8("\xC3\xA9\xC3\xA9"));
    EXPECT_EQ(ini.ReadString("Options", "Long", ""), QString(2046, 'x'));
    EXPECT_TRUE(ini.LastWriteOk());
}

TEST(IniFile, WriteKeepsEveryOtherLine) {
    TempFolder dir;
    const QString path = dir.Write("Quaver.ini", kEdited);
    TIniFile ini(path);
    ini.WriteString("options", "NICKNAME", "bob"); // existing key: spelling and place kept
    ini.WriteInteger("Plugins", "Volume", 7);      // new key of an unknown section
    ini.WriteString("Columns", "Res0", "200");     // new section at the end
    EXPECT_TRUE(ini.LastWriteOk());
    EXPECT_EQ(ReadFileBytes(path), "; Quaver settings\n"
                                   "Orphan=1\n"
                                   "[Options]\n"
                                   "NickName =bob\n"
                                   "NickNamePwd=secret\n"
                                   "  ; remember the folder\n"
                                   "BaseDir=\"/home/ann/Music/\"\n"
                                   "\n"
                                   "[ Plugins ]\n"
                                   "this line means nothing here\n"
                                   "Skin=dark\n"
                                   "Volume=7\n"
                                   "[General_Options]\n"
                                   "MaxSearchResultsIndex=2\n"
                                   "MaxSearchResultsIndex=5\n"
                                   "\n"
                                   "[Columns]\n"
                                   "Res0=200\n");
}

TEST(IniFile, ValuesReadBackAsWritten) {
    TempFolder dir;
    TIniFile ini(dir.File("Quaver.ini"));
    const QString values[] = {" leading",   "trailing\t", "\"quoted\"",
                              "'single'",   "\"",         "a=b;c[d]",
                              "",           "  ",         QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"),
                              "C:\\Music\\"};
    for (const QString& v : values) {
        ini.WriteString("Options", "SaveDir", v);
        EXPECT_TRUE(ini.LastWriteOk()) << v.toStdString();
        EXPECT_EQ(TIniFile(dir.File("Quaver.ini")).ReadString("Options", "SaveDir", "<none>"), v)
            << v.toStdString();
    }
}

TEST(IniFile, RefusesWhatWouldBreakTheFile) {
    TempFolder dir;
    const QString path = dir.Write("Quaver.ini", "[Options]\r\nNickName=ann\r\n");
    TIniFile ini(path);
    struct Case {
        QString section;
        QString key;
        QString value;
    } cases[] = {
        {"Options", "NickName", "x\r\n[Options]\r\nBaseDir=/"}, // a line break would add keys
        {"Options", "NickName", QString("a") + QChar(0) + "b"},
        {"Favorites", "a=b", "1"},  // "=" ends the key name
        {"Favorites", ";bob", "1"}, // would be a comment
        {"Favorites", "[x]", "1"},  // would open a section
        {"Favorites", " pad", "1"}, // blanks around a name are dropped by the reader
        {"Favorites", "", "1"},
        {"Bad]Name", "k", "1"},
    };
    for (const Case& c : cases) {
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_FALSE(ini.LastWriteOk()) << c.section.toStdString() << "/" << c.key.toStdString();
    }
    EXPECT_EQ(ReadFileBytes(path), "[Options]\r\nNickName=ann\r\n");
    EXPECT_FALSE(TIniFile::CanStoreKey("a=b"));
    EXPECT_TRUE(TIniFile::CanStoreKey("ann#1"));
}

TEST(IniFile, MissingFileReadsDefaultsAndFirstWriteCreatesIt) {
    TempFolder dir;
    TIniFile ini(dir.File("Quaver.ini"));
    EXPECT_EQ(ini.ReadInteger("Options", "Width", 630), 630);
    EXPECT_TRUE(ini.ReadSection("Favorites").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.File("Quaver.ini")));
    ini.WriteInteger("Options", "Width", 800);
    EXPECT_EQ(ReadFileBytes(dir.File("Quaver.ini")), "[Options]\r\nWidth=800\r\n");
    // It holds passwords: owner only. Permissions someone gave the file later are kept.
    const auto mode = [&] {
        struct stat st;
        return ::stat(QFile::encodeName(dir.File("Quaver.ini")).constData(), &st) == 0
                   ? int(st.st_mode & 0777)
                   : -1;
    };
    EXPECT_EQ(mode(), 0600);
    ::chmod(QFile::encodeName(dir.File("Quaver.ini")).constData(), 0640);
    ini.WriteInteger("Options", "Width", 801);
    EXPECT_EQ(mode(), 0640);
}

TEST(IniFile, SectionsAndDeletes) {
    TempFolder dir;
    const QString path = dir.Write("Quaver.ini", "[Favorites]\r\nann=1\r\nBob=0\r\n[Other]\r\n"
                                                 "x=1\r\n[favorites]\r\nANN=1\r\ncid=1\r\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadSection("FAVORITES"), QStringList({"ann", "Bob", "cid"}));
    ini.DeleteKey("Favorites", "Ann"); // every occurrence goes, so no stale duplicate shows up
    EXPECT_TRUE(ini.LastWriteOk());
    EXPECT_EQ(ini.ReadSection("Favorites"), QStringList({"Bob", "cid"}));
    EXPECT_FALSE(ini.ReadBool("Favorites", "ann", false));
    EXPECT_EQ(ReadFileBytes(path),
              "[Favorites]\r\nBob=0\r\n[Other]\r\nx=1\r\n[favorites]\r\ncid=1\r\n");
    ini.DeleteKey("Favorites", "nobody");
    EXPECT_TRUE(ini.LastWriteOk());
}

TEST(IniFile, ReadAfterWriteThroughAnotherObjectOrOutside) {
    TempFolder dir;
    QDir().mkpath(dir.File("sub"));
    TIniFile a(dir.File("Quaver.ini"));
    TIniFile b(dir.File("sub/../Quaver.ini"));
    a.WriteString("Options", "NickName", "ann");
    EXPECT_EQ(b.ReadString("Options", "NickName", ""), "ann");
    // Many quick writes of the same size: each must be seen at once by the other object.
    for (int i = 0; i < 50; ++i) {
        const QString v = QString::number(100 + i);
        ((i % 2) ? a : b).WriteString("Options", "NickName", v);
        ASSERT_EQ(((i % 2) ? b : a).ReadString("Options", "NickName", ""), v) << i;
    }
    // Another program rewrites the file in place, same size.
    const QByteArray before = ReadFileBytes(dir.File("Quaver.ini"));
    QByteArray after = before;
    after.replace("149", "777");
    ASSERT_EQ(after.size(), before.size());
    QFile f(dir.File("Quaver.ini"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write(after);
    f.close();
    EXPECT_EQ(a.ReadString("Options", "NickName", ""), "777");
    // ... or deletes it.
    QFile::remove(dir.File("Quaver.ini"));
    EXPECT_EQ(b.ReadString("Options", "NickName", "gone"), "gone");
}

TEST(IniFile, DamagedFileIsKeptAsideBeforeAWrite) {
    TempFolder dir;
    // The tail of a file that was being written when the machine lost power: zeros.
    const QByteArray damaged = "[Options]\r\nNickName=ann\r\nWidth=800\r\n" + QByteArray(64, '\0');
    const QString path = dir.Write("Quaver.ini", damaged);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Options", "NickName", ""), "ann"); // what is readable is used
    EXPECT_EQ(ReadFileBytes(path), damaged);                     // reading changes nothing

    ini.WriteInteger("Options", "Height", 500);
    EXPECT_TRUE(ini.LastWriteOk());
    EXPECT_EQ(ReadFileBytes(dir.File("Quaver.ini.bad")), damaged);
    EXPECT_EQ(ReadFileBytes(path), "[Options]\r\nNickName=ann\r\nWidth=800\r\nHeight=500\r\n");

    // A second damaged file never replaces the first one kept aside.
    dir.Write("Quaver.ini", "[Options]\r\nWidth=1\r\n\x01\x02\x03\r\n");
    ini.WriteInteger("Options", "Width", 2);
    EXPECT_EQ(ReadFileBytes(dir.File("Quaver.ini.bad")), damaged);
    EXPECT_EQ(ReadFileBytes(dir.File("Quaver.ini.bad.2")),
              "[Options]\r\nWidth=1\r\n\x01\x02\x03\r\n");
    EXPECT_EQ(ReadFileBytes(path), "[Options]\r\nWidth=2\r\n");
}

TEST(IniFile, UnreadableFileIsKeptAsideNotOverwritten) {
    TempFolder dir;
    const QString path = dir.File("Quaver.ini");
    // Far larger than any settings file: not read at all (sparse, so it costs no disk).
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Options]\r\nWidth=800\r\n");
        ASSERT_TRUE(f.resize(40LL * 1024 * 1024));
    }
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("Options", "Width", 630), 630);
    ini.WriteInteger("Options", "Height", 500);
    EXPECT_TRUE(ini.LastWriteOk());
    EXPECT_EQ(QFileInfo(dir.File("Quaver.ini.bad")).size(), 40LL * 1024 * 1024);
    EXPECT_EQ(ReadFileBytes(path), "[Options]\r\nHeight=500\r\n");
}

TEST(IniFile, SpecialFilesNeitherHangNorGetReplaced) {
    TempFolder dir;
    // A pipe would block a reader for ever; a folder cannot be a settings file.
    const QString fifo = dir.File("fifo.ini");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir().mkpath(dir.File("folder.ini"));
    for (const QString& path : {fifo, dir.File("folder.ini")}) {
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadInteger("Options", "Width", 630), 630) << path.toStdString();
        ini.WriteInteger("Options", "Width", 1);
        EXPECT_FALSE(ini.LastWriteOk()) << path.toStdString();
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(QFileInfo(dir.File("folder.ini")).isDir());
}

TEST(IniFile, KeepsTheFileEncoding) {
    TempFolder dir;
    // Saved as "Unicode" (UTF-16 with a byte order mark) by an editor of the other platform.
    const QString text = QString::fromUtf8("[Options]\r\nNickName=J\xC3\xB6rg\r\n");
    QByteArray utf16 = "\xFF\xFE";
    for (QChar c : text)
        utf16 += char(c.unicode() & 0xFF), utf16 += char(c.unicode() >> 8);
    const QString path16 = dir.Write("u16.ini", utf16);
    TIniFile ini16(path16);
    EXPECT_EQ(ini16.ReadString("Options", "NickName", ""), QString::fromUtf8("J\xC3\xB6rg"));
    ini16.WriteInteger("Options", "Width", 9);
    const QString expected16 = text + "Width=9\r\n";
    QByteArray wanted = "\xFF\xFE";
    for (QChar c : expected16)
        wanted += char(c.unicode() & 0xFF), wanted += char(c.unicode() >> 8);
    EXPECT_EQ(ReadFileBytes(path16), wanted);
    EXPECT_FALSE(QFileInfo::exists(path16 + ".bad"));

    const QString path8 = dir.Write("u8.ini", "\xEF\xBB\xBF[Options]\nWidth=1\n");
    TIniFile ini8(path8);
    EXPECT_EQ(ini8.ReadInteger("Options", "Width", 0), 1);
    ini8.WriteInteger("Options", "Width", 2);
    EXPECT_EQ(ReadFileBytes(path8), "\xEF\xBB\xBF[Options]\nWidth=2\n");

    // A Latin-1 value written by an older system reads as the letter it was.
    const TIniFile latin(dir.Write("l1.ini", "[Options]\r\nNickName=J\xF6rg\r\n"));
    EXPECT_EQ(latin.ReadString("Options", "NickName", ""), QString::fromUtf8("J\xC3\xB6rg"));
}

TEST(IniFile, ASecondByteOrderMarkHidesNoKeyAndWritesBackStable) {
    TempFolder dir;
    const auto utf16 = [](const QString& text, bool le) {
        QByteArray out;
        for (QChar c : text) {
            const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
            out += le ? lo : hi;
            out += le ? hi : lo;
        }
        return out;
    };
    const QString body = "[Options]\r\nNickName=ann\r\n";
    struct Case {
        const char* name;
        QByteArray bytes;
        QByteArray written; // after one key is written
    };
    const QList<Case> cases = {
        {"UTF-8, mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + body.toUtf8(),
         "\xEF\xBB\xBF" + body.toUtf8() + "Width=2\r\n"},
        {"UTF-16LE, mark twice", utf16(QChar(0xFEFF) + QString(QChar(0xFEFF)) + body, true),
         utf16(QChar(0xFEFF) + body + "Width=2\r\n", true)},
        {"UTF-16BE, mark three times", utf16(QString(3, QChar(0xFEFF)) + body, false),
         utf16(QChar(0xFEFF) + body + "Width=2\r\n", false)},
    };
    for (const Case& c : cases) {
        const QString path = dir.Write("Quaver.ini", c.bytes);
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Options", "NickName", ""), "ann") << c.name;
        ini.WriteInteger("Options", "Width", 2);
        EXPECT_EQ(ReadFileBytes(path), c.written) << c.name;
        EXPECT_EQ(ini.ReadString("Options", "NickName", ""), "ann") << c.name;
    }
    // What the settings fuzzer found: texts that changed at every write. Marks alone; and a
    // damaged first line (left out when written) before a line of mark bytes alone.
    const QByteArray marks = QByteArray::fromHex("FEFFFEFFFEFFFEFF");
    const QList<QByteArray> unstable = {
        marks,
        QByteArray("\xEF\xBB\xBF[Co\x00\n\xEF\xBB\xBF\n[Options]\nWidth=1\n", 30),
        utf16(QString(QChar(0xFEFF)) + "[\x01]\n" + QChar(0xFEFF) + "\n[Options]\nWidth=1\n", true),
    };
    for (const QByteArray& bytes : unstable) {
        const QByteArray once = TIniDocument::Parse(bytes).Serialize();
        EXPECT_EQ(TIniDocument::Parse(once).Serialize(), once) << bytes.toHex().constData();
    }
    TIniDocument set = TIniDocument::Parse(marks);
    ASSERT_TRUE(set.Set("Options", "Width", "2"));
    QByteArray v;
    EXPECT_TRUE(TIniDocument::Parse(set.Serialize()).Find("Options", "Width", &v));
    EXPECT_EQ(v, "2");
}

// A writer killed at any moment leaves either the old or the new file, whole.
TEST(IniFile, KilledWriterLeavesAWholeFile) {
    TempFolder dir;
    const QString path = dir.File("Quaver.ini");
    const QString big(300000, 'a');
    {
        TIniFile ini(path);
        ini.WriteString("Options", "NickName", "ann");
        ini.WriteString("Data", "Blob", big);
    }
    for (int round = 0; round < 6; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TIniFile ini(path);
            for (int i = 0;; ++i)
                ini.WriteString("Data", "Blob", QString(300000, QChar('a' + i % 26)));
        }
        ::usleep(useconds_t(20000 + round * 15000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        const TIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Options", "NickName", ""), "ann") << round;
        const QString blob = ini.ReadString("Data", "Blob", "");
        ASSERT_EQ(blob.size(), 2047) << round; // read as 2047 of the 300000 bytes
        const QByteArray bytes = ReadFileBytes(path);
        const qsizetype at = bytes.indexOf("Blob=");
        ASSERT_GE(at, 0);
        const QByteArray stored = bytes.mid(at + 5, 300000);
        EXPECT_EQ(stored, QByteArray(300000, stored[0])) << round;
        EXPECT_TRUE(bytes.endsWith(stored + "\r\n")) << round;
    }
}

// A full disk while writing leaves the old file as it was and is reported.
TEST(IniFile, FullDiskKeepsTheOldFile) {
    TempFolder dir;
    const QByteArray original = "[Options]\r\nNickName=ann\r\nWidth=800\r\n";
    const QString path = dir.Write("Quaver.ini", original);
    EXPECT_TRUE(ReportsFailureOnFullDisk([&] {
        TIniFile ini(path);
        ini.WriteString("Options", "Notes", QString(10000, 'n'));
        return ini.LastWriteOk();
    })) << "the failed write was reported as success";
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Quaver.ini"}));
}

// Leaving out a damaged first line must not make the next line look like a byte order mark.
TEST(IniFile, DroppedDamagedLineLeavesPlainText) {
    TempFolder dir;
    const QString path =
        dir.Write("Quaver.ini", QByteArray("\0\n\xFE\xFFx\n[Options]\nWidth=1\n", 25));
    TIniFile ini(path);
    ini.WriteInteger("Options", "Height", 2);
    ASSERT_TRUE(ini.LastWriteOk());
    EXPECT_EQ(TIniFile(path).ReadInteger("Options", "Width", 0), 1);
    EXPECT_EQ(TIniFile(path).ReadInteger("Options", "Height", 0), 2);
    EXPECT_EQ(ReadFileBytes(path), "\n\xFE\xFFx\n[Options]\nWidth=1\nHeight=2\n");
}

// A folder or a pipe where the settings file belongs can hold no setting: the user is told what
// it is, once however many writes fail, and it stays as it is.
TEST(IniFile, NotAFileIsToldOnceAndLeftAsItIs) {
    TempFolder dir;
    const QString fifo = dir.File("pipe/Quaver.ini");
    QDir().mkpath(dir.File("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.File("folder/Quaver.ini");
    QDir().mkpath(folder);
    const struct {
        QString path;
        const char* what; // in the message; null: nothing to tell
    } cases[] = {
        {fifo, "is a pipe"},
        {folder, "is a folder"},
        {dir.Write("plain/Quaver.ini", "[Options]\r\nWidth=1\r\n"), nullptr},
        {dir.File("missing/Quaver.ini"), nullptr},
    };
    for (const auto& c : cases) {
        const QString message = TIniFile::UnusableMessage(c.path);
        if (!c.what) {
            EXPECT_TRUE(message.isEmpty()) << message.toStdString();
            continue;
        }
        EXPECT_TRUE(message.contains(c.what)) << message.toStdString();
        EXPECT_TRUE(message.contains(c.path)) << message.toStdString();
    }
    for (const QString& path : {fifo, folder}) {
        QStringList told;
        TIniFile ini(path), other(path);
        ini.SetWriteFailureHandler([&told](const QString& m) { told << m; });
        ini.WriteInteger("Options", "Width", 1);
        other.WriteString("Options", "NickName", "ann");
        ini.WriteInteger("Options", "Height", 2);
        EXPECT_FALSE(ini.LastWriteOk());
        ASSERT_EQ(told.size(), 1) << path.toStdString();
        EXPECT_TRUE(told[0].contains(path)) << told[0].toStdString();
        EXPECT_EQ(ini.ReadInteger("Options", "Width", 630), 630);
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(EntriesUnder(dir.File("folder")), QStringList({"Quaver.ini"}));
}

TEST(IniFile, AFailureToldAtStartIsNotToldAgain) {
    TempFolder dir;
    const QString path = dir.File("Quaver.ini");
    QDir().mkpath(path);
    int told = 0;
    TIniFile ini(path);
    ini.SetWriteFailureHandler([&told](const QString&) { ++told; });
    ini.SetWriteFailureTold();
    ini.WriteInteger("Options", "Width", 1);
    EXPECT_FALSE(ini.LastWriteOk());
    EXPECT_EQ(told, 0);
}

// A write goes to a temporary file beside the settings file and is renamed over it; a process
// killed in between leaves the temporary file. Only those are removed, and only once nobody can
// still be writing them.
TEST(IniFile, LeftoverTemporariesAreRemovedAndNothingElse) {
    TempFolder dir;
    const QString path = dir.Write("Quaver.ini", "[Options]\r\nNickName=ann\r\n");
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-120);
    const auto make = [&](const QString& name, bool isOld) {
        const QString file = dir.Write(name, "[Options]\r\nNickName=a");
        if (isOld) {
            QFile f(file);
            EXPECT_TRUE(f.open(QIODevice::ReadWrite));
            EXPECT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
    };
    const struct {
        const char* name;
        bool old;
        bool removed;
    } cases[] = {
        {"Quaver.ini.aBcxYz", true, true},   {"Quaver.ini.QWERTY", true, true},
        {"Quaver.ini.xkLmno", false, false}, // may be another process's write under way
        {"Quaver.ini.backup", true, false},  // a copy the user made
        {"Quaver.ini.aB3xYz", true, false},  {"Quaver.ini.bad", true, false},
        {"Quaver.ini.bad.2", true, false},   {"Quaver.ini.abcde", true, false},
        {"Quaver.ini.abcdefg", true, false}, {"Quaver.ini.ab_def", true, false},
        {"Quaver.ini.ab.def", true, false},  {"Other.ini.abcdef", true, false},
        {"quaver.ini.abcdef", true, false},
    };
    for (const auto& c : cases)
        make(c.name, c.old);
    // A folder and a link of the pattern are not files this program wrote.
    QDir().mkpath(dir.File("Quaver.ini.folder"));
    const QString outside = dir.Write("elsewhere/keep.txt", "mine");
    ASSERT_TRUE(QFile::link(outside, dir.File("Quaver.ini.linked")));
    for (const char* name : {"Quaver.ini.folder", "Quaver.ini.linked", "elsewhere/keep.txt"}) {
        const struct timeval times[2] = {{old.toSecsSinceEpoch(), 0}, {old.toSecsSinceEpoch(), 0}};
        ASSERT_EQ(::lutimes(QFile::encodeName(dir.File(name)).constData(), times), 0) << name;
    }

    EXPECT_EQ(TIniFile::RemoveLeftoverTemporaries(path), 2);
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(dir.File(c.name)), !c.removed) << c.name;
    EXPECT_TRUE(QFileInfo(dir.File("Quaver.ini.folder")).isDir());
    EXPECT_TRUE(QFileInfo(dir.File("Quaver.ini.linked")).isSymLink());
    EXPECT_EQ(ReadFileBytes(outside), "mine");
    EXPECT_EQ(ReadFileBytes(path), "[Options]\r\nNickName=ann\r\n");
}

// A settings file its user cannot open (left owned by another user, say) may hold every setting
// intact: it is told, neither set aside nor replaced, and stays for the user to put right. The
// reader runs as an unprivileged user in a child process, since the superuser opens anything.
TEST(IniFile, AFileThatCannotBeOpenedIsToldAndLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
    TempFolder dir;
    const QString folder = dir.File("home");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& d : {dir.Path(), folder})
        ASSERT_EQ(::chmod(QFile::encodeName(d).constData(), 0777), 0);
    const QByteArray stored = "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\n";
    const QString path = dir.Write("home/Quaver.ini", stored);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int told = 0;
        TIniFile ini(path);
        ini.SetWriteFailureHandler([&told](const QString&) { ++told; });
        if (!TIniFile::UnusableMessage(path).contains("cannot be read")) ::_exit(11);
        if (TIniFile::SalvageDamaged(path).SetAside) ::_exit(12);
        if (ini.ReadString("Options", "NickName", "-") != "-") ::_exit(13);
        ini.WriteString("Options", "NickName", "bob");
        ini.WriteString("Options", "NickNamePwd", "new");
        ::_exit(!ini.LastWriteOk() && told == 1 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFileBytes(path), stored);
    EXPECT_EQ(EntriesUnder(folder), QStringList({"Quaver.ini"}));
}
