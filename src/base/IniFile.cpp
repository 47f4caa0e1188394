#include "base/IniFile.h"

#include "base/ErrorLog.h"
#include "base/IniDocument.h"
#include "base/TextCodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSaveFile>

#include <QDateTime>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reader of the other platform fills a 2048-character buffer.
constexpr qsizetype kMaxValueBytes = 2047;
// No settings file comes near this; a bigger "settings file" is something else and is not read.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// What identifies one version of the file on disk. Every write replaces the file by a new one
// (new inode), so a changed file never looks unchanged to a reader in this process.
struct Stamp {
    bool exists = false;
    bool regular = false;
    quint64 dev = 0, ino = 0;
    qint64 size = 0, mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp FromStat(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.regular = S_ISREG(st.st_mode);
    s.dev = quint64(st.st_dev);
    s.ino = quint64(st.st_ino);
    s.size = qint64(st.st_size);
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

Stamp StatPath(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return FromStat(st);
}

Stamp StatHandle(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return FromStat(st);
}

// Opens path for reading only when it is a plain file. The open itself does not wait: opening
// a pipe with no writer would hold the caller for ever, and the file may have been replaced by
// one since it was last looked at. False with errno set when it cannot be had.
bool OpenPlainFile(const QString& path, QFile& file) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// What a path that exists but is no plain file is, for the user; empty for a plain file or none.
QString NotAFileWhat(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return QStringLiteral("is a folder");
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("is a pipe");
    return QStringLiteral("is not a plain file");
}

} // namespace

struct TIniFile::Shared {
    QString path;
    QMutex mutex;
    bool loaded = false;
    Stamp stamp;
    TIniDocument doc;
    // The file exists but could not be read (no permission, not a plain file, far too large).
    bool unreadable = false;
    // Of those, a plain file that could not be opened, and why: its bytes may be sound, so it is
    // neither set aside nor replaced.
    bool unopenable = false;
    QString openError;
    // Told of the first failed write of the run; set once the user knows.
    std::function<void(const QString&)> onWriteFailure;
    bool failureTold = false;

    // Brings doc up to date with the file on disk; cheap (one stat) when nothing changed.
    void Refresh() {
        const Stamp now = StatPath(path);
        if (loaded && now == stamp) return;
        loaded = true;
        stamp = now;
        doc = TIniDocument();
        unreadable = false;
        unopenable = false;
        if (!now.exists) return;
        // Never open a pipe or a device: reading one could block for ever.
        if (!now.regular || now.size > kMaxFileBytes) {
            unreadable = true;
            return;
        }
        QFile f;
        if (!OpenPlainFile(path, f)) {
            unreadable = true;
            unopenable = true;
            openError = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // The stamp of the file actually read, so a replacement between stat and open is seen
        // at the next read.
        stamp = StatHandle(f.handle());
        const QByteArray bytes = f.read(kMaxFileBytes + 1);
        if (f.error() != QFileDevice::NoError || bytes.size() > kMaxFileBytes) {
            unreadable = true;
            return;
        }
        doc = TIniDocument::Parse(bytes);
    }
};

namespace {

// Function-local, so a settings object made during static initialisation finds it ready.
struct Registry {
    QMutex mutex;
    QHash<QString, std::weak_ptr<TIniFile::Shared>> files;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::shared_ptr<TIniFile::Shared> SharedFor(const QString& fileName) {
    const QFileInfo fi(fileName);
    QString dir = QFileInfo(fi.absolutePath()).canonicalFilePath();
    if (dir.isEmpty()) dir = QDir::cleanPath(fi.absolutePath());
    const QString key = dir + "/" + fi.fileName();
    Registry& r = TheRegistry();
    QMutexLocker lock(&r.mutex);
    std::shared_ptr<TIniFile::Shared> shared = r.files.value(key).lock();
    if (!shared) {
        if (r.files.size() >= 64)
            r.files.removeIf([](const auto& it) { return it.value().expired(); });
        shared = std::make_shared<TIniFile::Shared>();
        shared->path = key;
        r.files.insert(key, shared);
    }
    return shared;
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : m_fileName(fileName), m_shared(SharedFor(fileName)) {}

QList<QByteArray> TIniFile::SplitLines(const QByteArray& data) {
    QList<QByteArray> lines = data.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    for (QByteArray& l : lines)
        if (l.endsWith('\r')) l.chop(1);
    return lines;
}

QString TIniFile::KeepAsideName(const QString& fileName) {
    for (int n = 1; n < 1000; ++n) {
        const QString name =
            fileName + (n == 1 ? QStringLiteral(".bad") : ".bad." + QString::number(n));
        if (!QFileInfo(name).exists() && !QFileInfo(name).isSymLink()) return name;
    }
    return QString();
}

TIniFile::Salvage TIniFile::SalvageDamaged(const QString& fileName) {
    Salvage result;
    const Stamp stamp = StatPath(fileName);
    if (!stamp.exists || !stamp.regular) return result;
    TIniDocument doc;
    QFile f;
    // A file that cannot be opened (its permissions, say) may hold every setting intact: it is
    // left where it is, for the user to put right (UnusableMessage says so).
    if (!OpenPlainFile(fileName, f)) return result;
    QByteArray bytes = f.read(kMaxFileBytes + 1);
    if (f.error() != QFileDevice::NoError) {
        result.Reason = QStringLiteral("it cannot be read: %1").arg(f.errorString());
        bytes.clear();
    } else if (bytes.size() > kMaxFileBytes) {
        result.Reason = QStringLiteral("it is larger than %1 MB").arg(kMaxFileBytes >> 20);
        // The line cut at the limit is not taken.
        bytes.truncate(bytes.lastIndexOf('\n', kMaxFileBytes - 1) + 1);
    }
    doc = TIniDocument::Parse(bytes);
    if (result.Reason.isEmpty()) {
        if (!doc.Damaged()) return result;
        result.Reason = QStringLiteral("it holds lines that are not settings text");
    }
    f.close();
    const QString aside = KeepAsideName(fileName);
    if (aside.isEmpty() || !QFile::rename(fileName, aside)) {
        LogError("IniFile/KeepAside");
        return result;
    }
    LogError("IniFile/KeepAside");
    result.SetAside = true;
    result.AsideName = aside;
    result.KeptKeys = doc.KeyCount();
    QByteArray v;
    result.LoginMissing = !doc.Find("Options", "NickName", &v) ||
                          !doc.Find("Options", "NickNamePwd", &v) ||
                          !doc.Find("Options", "BaseDir", &v);
    if (result.KeptKeys > 0) {
        const QByteArray bytes = doc.Serialize();
        QSaveFile out(fileName);
        if (out.open(QIODevice::WriteOnly)) {
            out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            if (out.write(bytes) != bytes.size() || !out.commit()) {
                LogError("IniFile/Write");
                result.KeptKeys = 0;
            }
        }
    }
    return result;
}

bool TIniFile::CanStoreKey(const QString& key) {
    return TIniDocument::CanStoreKey(key.toUtf8());
}

bool TIniFile::Find(const QString& section, const QString& key, QByteArray* value) const {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->Refresh();
    return m_shared->doc.Find(section.toUtf8(), key.toUtf8(), value);
}

void TIniFile::Write(const QString& section, const QString& key, const QByteArray* value) {
    Shared& s = *m_shared;
    QMutexLocker lock(&s.mutex);
    s.Refresh();

    TIniDocument doc = s.doc;
    bool changed = false;
    if (value) {
        if (!doc.Set(section.toUtf8(), key.toUtf8(), *value, &changed)) {
            m_lastWriteOk = false;
            LogError("IniFile/Write");
            return;
        }
    } else {
        changed = doc.Remove(section.toUtf8(), key.toUtf8());
    }
    if (!changed) {
        m_lastWriteOk = true;
        return;
    }

    const auto fail = [&](const QString& why) {
        m_lastWriteOk = false;
        s.loaded = false; // the state on disk is re-read at the next access
        LogError("IniFile/Write");
        // A setting that silently fails to stay is found out only at the next start, as a
        // login asked for again: the user hears of it once, at the first failure.
        if (s.failureTold || !s.onWriteFailure) return;
        s.failureTold = true;
        const std::function<void(const QString&)> tell = s.onWriteFailure;
        const QString path = s.path;
        lock.unlock(); // the handler may read settings
        tell(QStringLiteral("Settings cannot be saved to %1 (%2): what is changed now is not "
                            "kept after the program ends.")
                 .arg(QDir::toNativeSeparators(path), why));
    };
    if (s.stamp.exists && !s.stamp.regular) {
        const QString what = NotAFileWhat(s.path);
        return fail(QStringLiteral("it %1").arg(what.isEmpty() ? "is not a plain file" : what));
    }
    if (s.unopenable) return fail(QStringLiteral("it cannot be read: %1").arg(s.openError));
    bool newFile = !s.stamp.exists;
    if (s.unreadable || s.doc.Damaged()) {
        // Replacing it would lose what could not be read: keep the original bytes aside.
        const QString aside = KeepAsideName(s.path);
        if (aside.isEmpty() || !QFile::rename(s.path, aside))
            return fail(QStringLiteral("it could not be read, nor set aside"));
        LogError("IniFile/KeepAside");
        newFile = true;
    }

    const QByteArray bytes = doc.Serialize();
    QSaveFile f(s.path);
    if (!f.open(QIODevice::WriteOnly)) return fail(f.errorString());
    // The file holds passwords in plain text: a new one is for its owner only. An existing
    // file keeps the permissions it has.
    if (newFile) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        const QString why = f.errorString();
        f.cancelWriting();
        f.commit();
        return fail(why);
    }
    // The temporary file becomes the settings file by rename, so its stamp is the new one.
    const Stamp written = StatHandle(f.handle());
    if (!f.commit()) return fail(f.errorString());

    s.doc = TIniDocument::Parse(bytes);
    s.stamp = written;
    s.unreadable = false;
    s.loaded = written.exists;
    m_lastWriteOk = true;
}

QString TIniFile::UnusableMessage(const QString& fileName) {
    const QString what = NotAFileWhat(fileName);
    if (what.isEmpty()) {
        if (!StatPath(fileName).exists) return {};
        QFile f;
        if (OpenPlainFile(fileName, f)) return {};
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        return QStringLiteral("The settings file %1 cannot be read (%2). It is left as it is, "
                              "and settings made now are not kept; let the program's user read "
                              "and write it, and start again.")
            .arg(QDir::toNativeSeparators(fileName), why);
    }
    return QStringLiteral("The settings file %1 %2: no setting can be read from it or saved to "
                          "it, and it is left as it is. Settings made now are not kept; move it "
                          "away and start again to keep them.")
        .arg(QDir::toNativeSeparators(fileName), what);
}

void TIniFile::SetWriteFailureHandler(std::function<void(const QString& message)> handler) {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->onWriteFailure = std::move(handler);
}

void TIniFile::SetWriteFailureTold() {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->failureTold = true;
}

int TIniFile::RemoveLeftoverTemporaries(const QString& fileName) {
    // A write takes milliseconds; a temporary file this much older was left by a process that
    // ended before its rename.
    constexpr qint64 kLeftOverAfterSecs = 2;
    const QFileInfo target(fileName);
    const QString prefix = target.fileName() + ".";
    QDir dir = target.absoluteDir();
    int removed = 0;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QStringList names =
        dir.entryList({prefix + "??????"}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name.size() != prefix.size() + 6) continue;
        // The writer draws six letters of both cases. A lower-case word ("backup") is far more
        // likely a copy the user made than a draw without one capital (1 in 64): it stays.
        bool letters = true, capital = false;
        for (qsizetype i = prefix.size(); i < name.size() && letters; ++i) {
            const char16_t c = name[i].unicode();
            capital = capital || (c >= 'A' && c <= 'Z');
            letters = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }
        if (!letters || !capital) continue;
        const QString path = dir.filePath(name);
        struct stat st;
        // A link of that name is none of ours, whatever it points at.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const qint64 mtime = qint64(st.st_mtim.tv_sec);
        if (now.toSecsSinceEpoch() - mtime < kLeftOverAfterSecs) continue;
        if (QFile::remove(path)) ++removed;
    }
    return removed;
}

bool TIniFile::ParseInteger(const QString& text, int* out) {
    QString t = text;
    bool hex = false;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.mid(2);
        hex = true;
    } else if (t.startsWith('$')) {
        t = t.mid(1);
        hex = true;
    }
    if (hex) {
        if (t.isEmpty()) return false;
        quint64 v = 0;
        for (QChar c : t) {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c.unicode() - '0';
            else if (c >= 'a' && c <= 'f')
                d = c.unicode() - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c.unicode() - 'A' + 10;
            if (d < 0) return false;
            v = v * 16 + quint64(d);
            if (v > 0xFFFFFFFFULL) return false;
        }
        // Eight hex digits fill the 32 bits, so $FFFFFFFF is -1.
        *out = int(qint32(quint32(v)));
        return true;
    }
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    qint64 v = 0;
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c.unicode() - '0');
        if (v > qint64(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    *out = int(v);
    return true;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    QByteArray v;
    if (!Find(section, key, &v)) return def;
    return DecodeFileText(TruncateText(v, kMaxValueBytes));
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    const QByteArray v = value.toUtf8();
    Write(section, key, &v);
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    QByteArray v;
    if (!Find(section, key, &v)) return def;
    int out = 0;
    return ParseInteger(DecodeFileText(TruncateText(v, kMaxValueBytes)), &out) ? out : def;
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::ReadExactlyTrue(const QString& section, const QString& key,
                               const QString& def) const {
    return ReadString(section, key, def) == QLatin1String("True");
}

bool TIniFile::ReadNotFalse(const QString& section, const QString& key, const QString& def) const {
    return ReadString(section, key, def) != QLatin1String("False");
}

void TIniFile::WriteTrueFalse(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? "True" : "False");
}

QStringList TIniFile::ReadSection(const QString& section) const {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->Refresh();
    QStringList keys;
    for (const QByteArray& k : m_shared->doc.Keys(section.toUtf8()))
        keys << DecodeFileText(k);
    return keys;
}

void TIniFile::DeleteKey(const QString& section, const QString& key) {
    Write(section, key, nullptr);
}

QString TIniFile::Salvage::Message() const {
    QString text = QStringLiteral("The settings file could not be read whole (%1). It was set "
                                  "aside as %2")
                       .arg(Reason, QDir::toNativeSeparators(AsideName));
    text += KeptKeys > 0
                ? QStringLiteral("; the %1 settings that could be read were kept.").arg(KeptKeys)
                : QStringLiteral("; no setting could be read from it.");
    if (LoginMissing)
        text += QStringLiteral(" Your nick, password or shared folder were not among them: "
                               "enter them again, or copy them back from that file.");
    return text;
}
