/*
 * Checks that Generate8RandomChars yields eight letters from a to y, and that DeleteTempFiles
 * empties the temp folder of files, hidden files and links. Subfolders, files elsewhere in the
 * data folder and the targets of links all stay, and a missing temp folder is no error.
 */
#include "base/AppUtil.h"

#include "base/DataFolder.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

TEST(Generate8RandomChars, EightLettersAToYNeverZ) {
    QSet<QChar> seen;
    QSet<QString> distinct;
    // 4000 draws of 8 letters give 32000 letters. More than 3990 distinct strings out of 4000
    // allows only a few repeats.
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
    // A link inside temp that points to a file outside the data folder.
    ASSERT_TRUE(QFile::link(target, data.File("temp/link.mp3")));

    DeleteTempFiles();

    EXPECT_EQ(QDir(data.File("temp"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList({"sub"}));
    EXPECT_TRUE(QFileInfo::exists(data.File("temp/sub/inner.txt")));
    EXPECT_TRUE(QFileInfo::exists(data.File("SharedDB.dat")));
    EXPECT_EQ(ReadFileBytes(target), "music"); // a link is removed, never what it points to
    QDir(data.File("temp")).removeRecursively();
    // Runs again with the temp folder removed, which must not fail.
    DeleteTempFiles(); // no temp folder: nothing to do
}
