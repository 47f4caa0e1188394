/*
 * Tests how the data folder is chosen and how InstallDefaults fills it from ShippedDataDir. The
 * folder is the given path first, then QUAVER_HOME, then an absolute user folder. Missing files
 * are copied, and a user's language file stays when it holds every text. A language file lacking
 * texts is replaced and its old content kept as ".old", and the web folders are never copied.
 */
#include "base/DataFolder.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(DataFolder, HomeOptionThenEnvironmentThenUserFolder) {
    TempFolder a, b;
    // Saved so the variable can be put back after the test changes it.
    const QByteArray saved = qgetenv("QUAVER_HOME");
    qputenv("QUAVER_HOME", QFile::encodeName(b.Path()));
    // A given path wins over QUAVER_HOME.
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
    // A language file worded by its user, with every text the program shows, stays as it is.
    const QString shipped = DataFolder::ShippedDataDir() + "/Language/English.txt";
    // The shipped English file with one text reworded. The ASSERT makes sure the replacement
    // actually took place.
    const QByteArray mine = ReadFileBytes(shipped).replace("15.OK", "15.Mine");
    ASSERT_TRUE(mine.contains("15.Mine"));
    data.Write("Language/English.txt", mine);
    // A language file that is not shipped at all, which must also stay untouched.
    data.Write("Language/Mine.txt", "15.Mine\r\n\r\n");
    DataFolder::InstallDefaults();
    EXPECT_EQ(ReadFileBytes(data.File("Language/English.txt")), mine);
    EXPECT_EQ(ReadFileBytes(data.File("Language/Mine.txt")), "15.Mine\r\n\r\n");
    // No ".old" copy, because the edited file lacked no text.
    EXPECT_FALSE(QFileInfo::exists(data.File("Language/English.txt.old")));
    EXPECT_TRUE(QFileInfo::exists(data.File("Language/German.txt")));
    EXPECT_EQ(ReadFileBytes(data.File("Quaver.dat")),
              ReadFileBytes(DataFolder::ShippedDataDir() + "/Quaver.dat"));
    EXPECT_TRUE(QFileInfo(data.File("Quaver.dat")).isWritable());
    // The web folders are served from the shipped data; a copy would only grow stale.
    ASSERT_TRUE(QFileInfo::exists(DataFolder::ShippedDataDir() + "/web/index.html"));
    EXPECT_FALSE(QFileInfo::exists(data.File("web/index.html")));
    EXPECT_FALSE(QFileInfo::exists(data.File("www/index.html")));
    // data.Path() ends with a slash, so names are appended to it directly.
    EXPECT_EQ(DataFolder::FilePath("x"), data.Path() + "x");
    EXPECT_EQ(DataFolder::TempPath(), data.Path() + "temp/");
}

TEST(DataFolder, ALanguageFileOfAnOlderVersionIsReplacedAndKeptAsOld) {
    TempDataFolder data;
    // An earlier version's German.txt: it lacks the texts added since.
    const QByteArray older = "15.OK\r\n\r\n16.Abbrechen\r\n\r\n";
    data.Write("Language/German.txt", older);
    DataFolder::InstallDefaults();
    EXPECT_EQ(ReadFileBytes(data.File("Language/German.txt")),
              ReadFileBytes(DataFolder::ShippedDataDir() + "/Language/German.txt"));
    EXPECT_EQ(ReadFileBytes(data.File("Language/German.txt.old")), older);
    // Once current, a second start changes nothing.
    DataFolder::InstallDefaults();
    EXPECT_EQ(ReadFileBytes(data.File("Language/German.txt.old")), older);
}
