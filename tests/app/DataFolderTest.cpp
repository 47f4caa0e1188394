/*
 * Checks where the data folder is found: the home option wins over QUAVER_HOME, which wins over a
 * per-user folder. It also checks that shipped defaults fill only the files that are missing.
 */
#include "app/DataFolder.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(DataFolder, HomeOptionThenEnvironmentThenUserFolder) {
    TempFolder a, b;
    // Saved so the variable can be put back after the test.
    const QByteArray saved = qgetenv("QUAVER_HOME");
    qputenv("QUAVER_HOME", QFile::encodeName(b.Path()));
    EXPECT_EQ(DataFolder::Resolve(a.Path()), QDir(a.Path()).absolutePath());
    EXPECT_EQ(DataFolder::Resolve(QString()), QDir(b.Path()).absolutePath());
    qunsetenv("QUAVER_HOME");
    const QString user = DataFolder::Resolve(QString());
    EXPECT_FALSE(user.isEmpty());
    EXPECT_TRUE(QDir::isAbsolutePath(user));
    if (!saved.isEmpty()) qputenv("QUAVER_HOME", saved);
}

TEST(DataFolder, ShippedDefaultsFillOnlyWhatIsMissing) {
    TempDataFolder data;
    data.Write("Language/English.txt", "15.Mine\r\n\r\n");
    DataFolder::InstallDefaults();
    EXPECT_EQ(ReadFileBytes(data.File("Language/English.txt")), "15.Mine\r\n\r\n");
    EXPECT_TRUE(QFileInfo::exists(data.File("Language/German.txt")));
    EXPECT_EQ(ReadFileBytes(data.File("Quaver.dat")),
              ReadFileBytes(DataFolder::ShippedDataDir() + "/Quaver.dat"));
    EXPECT_TRUE(QFileInfo(data.File("Quaver.dat")).isWritable());
    // Paths are the folder path, which ends with a separator, plus the name.
    EXPECT_EQ(DataFolder::FilePath("x"), data.Path() + "x");
    EXPECT_EQ(DataFolder::TempPath(), data.Path() + "temp/");
}
