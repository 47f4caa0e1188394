/*
 * Chooses and holds the data folder as an absolute path ending in '/', and fills it with the
 * shipped defaults. Resolve picks the folder and SetPath creates and stores it. The path helpers
 * only prefix names with it, so before SetPath they give bare relative names and InstallDefaults
 * does nothing.
 */
#include "app/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString g_path;
}

namespace DataFolder {

// Tried in order: the --home option, QUAVER_HOME, the platform's application data folder, then
// ~/.local/share/quaver. A relative option or variable is made absolute against the working
// directory.
QString Resolve(const QString& homeOption) {
    if (!homeOption.isEmpty()) return QDir(homeOption).absolutePath();
    const QByteArray env = qgetenv("QUAVER_HOME");
    if (!env.isEmpty()) return QDir(QString::fromLocal8Bit(env)).absolutePath();
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty()) dir = QDir::homePath() + "/.local/share/quaver";
    return dir;
}

void SetPath(const QString& dir) {
    QDir().mkpath(dir);
    g_path = QDir(dir).absolutePath();
    // The trailing '/' lets FilePath and TempPath join by plain concatenation, e.g. "/home/u/q/" +
    // "temp/" gives "/home/u/q/temp/".
    if (!g_path.endsWith('/')) g_path += '/';
}

QString Path() {
    return g_path;
}

QString FilePath(const QString& name) {
    return g_path + name;
}

QString TempPath() {
    return g_path + "temp/";
}

QString ShippedDataDir() {
    const QString appDir =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    QStringList candidates;
    if (!appDir.isEmpty()) {
        candidates << appDir + "/../share/quaver" << appDir + "/data";
    }
    candidates << QStringLiteral(QUAVER_INSTALL_DATADIR) << QStringLiteral(QUAVER_SOURCE_DATADIR);
    for (const QString& c : candidates) {
        // A folder counts as shipped data only when it holds Language/English.txt. Folders beside
        // the executable are tried first, then the install and source folders; the source folder
        // is the answer when none has the file.
        if (QFileInfo::exists(c + "/Language/English.txt")) return QDir(c).absolutePath();
    }
    return QStringLiteral(QUAVER_SOURCE_DATADIR);
}

void InstallDefaults() {
    if (g_path.isEmpty()) return;
    const QString src = ShippedDataDir();
    QDirIterator it(src, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString rel = QDir(src).relativeFilePath(file);
        // www/ is the directory server's web folder, not a client file.
        if (rel.startsWith("www/")) continue;
        const QString dest = g_path + rel;
        // Existing files are never overwritten, so a user's edited settings or language files
        // survive; only missing files are copied, subfolders included.
        if (QFileInfo::exists(dest)) continue;
        QDir().mkpath(QFileInfo(dest).absolutePath());
        QFile::copy(file, dest);
        // The copy gets owner read/write and read for group and others, whatever mode the shipped
        // file has.
        QFile::setPermissions(dest, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                        QFile::ReadOther);
    }
}

} // namespace DataFolder
