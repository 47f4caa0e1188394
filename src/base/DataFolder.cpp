#include "base/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

namespace {
QString g_path;

// The numbers of a language file's entries ("154.&File").
QSet<int> EntryNumbers(const QString& file) {
    QSet<int> numbers;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return numbers;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine(4096);
        const qsizetype dot = line.indexOf('.');
        if (dot <= 0) continue;
        bool ok = false;
        const int n = line.left(dot).toInt(&ok);
        if (ok) numbers.insert(n);
    }
    return numbers;
}

// A shipped language file in the data folder that lacks texts this version shows is from an
// older version: it is replaced, and the old copy kept beside it as ".old". A copy holding every
// text (perhaps worded by its user) stays.
void RefreshLanguageFile(const QString& shipped, const QString& copy) {
    const QSet<int> have = EntryNumbers(copy);
    if (have.contains(EntryNumbers(shipped))) return;
    const QString old = copy + ".old";
    QFile::remove(old);
    if (!QFile::rename(copy, old)) return;
    if (!QFile::copy(shipped, copy)) {
        QFile::rename(old, copy);
        return;
    }
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                    QFile::ReadOther);
}

} // namespace

namespace DataFolder {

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
    // An installed program finds its data beside it (above). A program run from its build tree
    // reads the data of its own source before an installed copy, which may be of another version
    // (a package installed on the same machine).
    candidates << QStringLiteral(QUAVER_SOURCE_DATADIR) << QStringLiteral(QUAVER_INSTALL_DATADIR);
    for (const QString& c : candidates) {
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
        // www/ is the directory server's web folder, not a client file; web/ is the web remote's
        // page, served from the shipped folder itself so that it is always the program's own.
        if (rel.startsWith("www/") || rel.startsWith("web/")) continue;
        const QString dest = g_path + rel;
        if (QFileInfo::exists(dest)) {
            if (rel.startsWith("Language/") && rel.endsWith(".txt"))
                RefreshLanguageFile(file, dest);
            continue;
        }
        QDir().mkpath(QFileInfo(dest).absolutePath());
        QFile::copy(file, dest);
        QFile::setPermissions(dest, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                        QFile::ReadOther);
    }
}

} // namespace DataFolder
