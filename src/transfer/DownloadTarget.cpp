#include "transfer/DownloadTarget.h"

#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DownloadTarget {

namespace {

const QString kPartEnding = QStringLiteral(".part");
const QString kSongEnding = QStringLiteral(".mp3");

// Characters no local name takes: separators, the ones other systems reserve, and controls
// (C0, DEL and C1), which would reach a terminal or a log as commands.
bool Reserved(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return true;
    return QStringLiteral("/\\<>:\"|?*").contains(c);
}

// Cuts the stem so that stem + ending fits MaxNameBytes in UTF-8, never inside a character.
QString FitName(QString stem, const QString& ending) {
    const qsizetype room = MaxNameBytes - ending.toUtf8().size();
    while (!stem.isEmpty() && stem.toUtf8().size() > room) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate()) stem.chop(1);
    }
    return stem + ending;
}

// What lstat says of a path: 0 missing, 1 a plain file with one link, -1 anything else.
int Kind(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return errno == ENOENT ? 0 : -1;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 ? 1 : -1;
}

} // namespace

QString PartFileOf(const QString& localFile) {
    return localFile + kPartEnding;
}

QString LocalNameOf(const QString& remoteName) {
    QString name = remoteName;
    const qsizetype cut = qMax(name.lastIndexOf('\\'), name.lastIndexOf('/'));
    if (cut >= 0) name = name.mid(cut + 1);
    for (QChar& c : name)
        if (Reserved(c)) c = '_';
    // A leading dot hides the file; blanks around the name are lost on most systems.
    qsizetype start = 0;
    while (start < name.size() && (name[start] == '.' || name[start].isSpace()))
        ++start;
    name = name.mid(start).trimmed();
    if (!name.endsWith(kSongEnding, Qt::CaseInsensitive)) return QString();
    const QString ending = name.right(kSongEnding.size());
    QString stem = name.left(name.size() - ending.size()).trimmed();
    if (stem.isEmpty()) stem = QStringLiteral("download");
    return FitName(stem, ending);
}

QString SaveFolder(const TIniFile* settings) {
    QString folder =
        settings ? settings->ReadString(Setting::SaveDir.Section, Setting::SaveDir.Key, QString())
                       .trimmed()
                 : QString();
    if (folder.isEmpty()) folder = DataFolder::FilePath("downloads/");
    if (!folder.endsWith('/')) folder += '/';
    return folder;
}

bool Writable(const QString& path) {
    return Kind(path) >= 0;
}

int OpenForAppend(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    // A link planted in the folder would let the bytes land in a file elsewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Free(const QString& path) {
    return Kind(path) == 0 && Kind(PartFileOf(path)) == 0;
}

QString FreeNameIn(const QString& folder, const QString& name, bool (*taken)(const QString&, void*),
                   void* context) {
    QString dir = folder;
    if (!dir.endsWith('/')) dir += '/';
    auto usable = [&](const QString& path) { return Free(path) && !taken(path, context); };
    if (usable(dir + name)) return dir + name;
    const qsizetype dot = name.lastIndexOf('.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ending = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1; n < 10000; ++n) {
        const QString path = dir + FitName(stem + QString::number(n), ending);
        if (usable(path)) return path;
    }
    return QString();
}

QString Finish(const QString& partFile, const QString& localFile) {
    const qsizetype slash = localFile.lastIndexOf('/');
    const QString folder = localFile.left(slash + 1);
    const QString name = localFile.mid(slash + 1);
    QString target = localFile;
    // The part file itself is no obstacle to its own final name.
    auto freeForUs = [&](const QString& path) { return Kind(path) == 0; };
    for (int n = 1; !freeForUs(target) && n < 10000; ++n) {
        const qsizetype dot = name.lastIndexOf('.');
        const QString stem = dot > 0 ? name.left(dot) : name;
        const QString ending = dot > 0 ? name.mid(dot) : QString();
        target = folder + FitName(stem + QString::number(n), ending);
    }
    // QFile::rename refuses an existing target rather than replace it.
    if (!freeForUs(target) || !QFile::rename(partFile, target)) return QString();
    return target;
}

QString FolderProblem(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir()) return "no such folder: " + folder;
    QTemporaryFile probe(QDir(info.absoluteFilePath()).filePath(".quaver-XXXXXX"));
    if (!info.isWritable() || !probe.open()) return "cannot write in folder: " + folder;
    return QString();
}

} // namespace DownloadTarget
