/*
 * Zip archives are built, written, compared and unpacked here on top of libzip. Every build goes
 * through BuildInMemory: it opens an archive over a kept memory source, lets the caller's lambda
 * add entries, closes it and reads the finished bytes back. The file writers then hand those bytes
 * to QSaveFile. Unpacking runs one Unpacker over an archive opened read-only with consistency
 * checks. It opens the target folder once and does every create, rename and unlink relative to
 * that descriptor, skipping entries it will not take and stopping at errors that spoil the run.
 * Error texts go to an optional QString, and a later failure overwrites an earlier one.
 */
#include "library/ZipService.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ZipService {

namespace {

void SetError(QString* error, const QString& text) {
    // A null error pointer means the caller wants no text; every error report in this file goes
    // through here.
    if (error) *error = text;
}

QString LibzipError(zip_error_t* err) {
    return QString::fromUtf8(zip_error_strerror(err));
}

QString ArchiveError(zip_t* za) {
    return QString::fromUtf8(zip_strerror(za));
}

// A valid archive without entries: libzip writes nothing at all for one.
QByteArray EmptyArchive() {
    // The 22 bytes are the end-of-central-directory signature followed by eighteen zero bytes, so
    // every count, size and offset it records is zero.
    QByteArray eocd("PK\x05\x06", 4);
    eocd.append(18, '\0');
    return eocd;
}

bool SetLevel(zip_t* za, zip_int64_t index, int level) {
    // Level 0 stores the entry uncompressed, and 1..9 go straight to deflate. BuildInMemory has
    // already refused any other level.
    if (level == 0) return zip_set_file_compression(za, index, ZIP_CM_STORE, 0) == 0;
    return zip_set_file_compression(za, index, ZIP_CM_DEFLATE, zip_uint32_t(level)) == 0;
}

// Builds the archive in a memory buffer; addEntries adds the entries to the open archive.
template <typename AddEntries>
bool BuildInMemory(QByteArray* out, int level, QString* error, AddEntries addEntries) {
    // The range is checked before any libzip object exists, so this failure needs no clean-up.
    if (level < 0 || level > 9) {
        SetError(error, QStringLiteral("compression level out of range"));
        return false;
    }
    zip_error_t err;
    zip_error_init(&err);
    // A null, zero-length buffer source starts empty, and ZIP_TRUNCATE makes libzip write a fresh
    // archive into it.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) {
        SetError(error, LibzipError(&err));
        zip_error_fini(&err);
        return false;
    }
    zip_source_keep(src); // survives zip_close so that the written bytes can be read back
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (!za) {
        SetError(error, LibzipError(&err));
        zip_error_fini(&err);
        // zip_source_keep added a second reference and the failed open took none, so both
        // references are dropped.
        zip_source_free(src);
        zip_source_free(src);
        return false;
    }
    zip_error_fini(&err);
    int entries = 0;
    // The lambda sets its own error text. zip_discard drops the archive's reference to src, and
    // the free below drops the kept one.
    if (!addEntries(za, level, &entries)) {
        zip_discard(za);
        zip_source_free(src);
        return false;
    }
    // The entries are read and compressed when the archive is closed, so an unreadable source file
    // fails here. A failed close leaves the archive open, so it must still be discarded.
    if (zip_close(za) != 0) {
        SetError(error, ArchiveError(za));
        zip_discard(za);
        zip_source_free(src);
        return false;
    }
    bool ok = true;
    // With no entries libzip leaves the buffer empty, so the 22-byte empty archive is put in its
    // place. A successful build is therefore never zero bytes, which WriteMemoryArchive relies on.
    if (entries == 0) {
        *out = EmptyArchive();
    } else {
        zip_stat_t st;
        zip_stat_init(&st);
        // The source must be opened before it can be read. A size above INT_MAX is refused before
        // the output buffer is sized.
        if (zip_source_open(src) != 0 || zip_source_stat(src, &st) != 0 ||
            !(st.valid & ZIP_STAT_SIZE) || st.size > zip_uint64_t(INT_MAX)) {
            SetError(error, QStringLiteral("cannot read the built archive"));
            ok = false;
        } else {
            out->resize(qsizetype(st.size));
            qsizetype got = 0;
            // zip_source_read may return fewer bytes than asked, so reading loops. Zero or an
            // error ends the loop, and the count check below then reports the short read.
            while (got < out->size()) {
                const zip_int64_t n =
                    zip_source_read(src, out->data() + got, zip_uint64_t(out->size() - got));
                if (n <= 0) break;
                got += qsizetype(n);
            }
            if (got != out->size()) {
                SetError(error, QStringLiteral("cannot read the built archive"));
                ok = false;
            }
        }
        zip_source_close(src);
    }
    // This drops the reference taken by zip_source_keep. On the success path the archive released
    // its own at close, so this frees the buffer.
    zip_source_free(src);
    return ok;
}

bool WriteAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    // QSaveFile writes a temporary file, and only commit replaces path, so any failure leaves an
    // existing file at path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        SetError(error, file.errorString());
        return false;
    }
    return true;
}

struct ZipCloser {
    // The archives held by ZipPtr are read-only, so they are discarded rather than closed and are
    // never written back.
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct FdCloser {
    int fd = -1;
    // The descriptor is closed at scope exit unless fd was reset to -1 first.
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool WriteAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances by what it took. EINTR
        // retries; any other error fails the whole write.
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QString TempName() {
    // The name is 64 random bits as 16 zero-padded hex digits behind a leading dot. If it is
    // already in use, O_EXCL at creation makes openat fail.
    return QStringLiteral(".unpack-%1.tmp")
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// Written and Refused let the run go on with the next entry; Stop ends it at once.
enum class EntryResult { Written, Refused, Stop };

class Unpacker {
public:
    Unpacker(zip_t* za, const UnpackLimits& limits, bool overwrite, QStringList* written,
             QString* error)
        : m_za(za), m_limits(limits), m_overwrite(overwrite), m_written(written), m_error(error) {}

    // Every entry is tried even after a refusal. The result is true only when all were written,
    // and after refusals the error text is that of the last one.
    bool Run(const QString& folder) {
        const zip_int64_t count = zip_get_num_entries(m_za, 0);
        if (count < 0) {
            SetError(m_error, ArchiveError(m_za));
            return false;
        }
        // The entry count is checked before the folder is opened or anything is written.
        if (count > m_limits.maxEntries) {
            SetError(m_error, QStringLiteral("too many entries: %1").arg(count));
            return false;
        }
        FdCloser dir;
        // O_DIRECTORY makes the open fail for anything but a folder. Each later fstatat, openat,
        // renameat and unlinkat is relative to this descriptor, which FdCloser closes when Run
        // returns.
        dir.fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir.fd < 0) {
            SetError(m_error, QStringLiteral("cannot open folder %1").arg(folder));
            return false;
        }
        m_dirFd = dir.fd;
        bool allTaken = true;
        for (zip_int64_t i = 0; i < count; ++i) {
            switch (UnpackEntry(zip_uint64_t(i))) {
            case EntryResult::Written:
                break;
            case EntryResult::Refused:
                allTaken = false;
                break;
            case EntryResult::Stop:
                return false;
            }
        }
        return allTaken;
    }

private:
    EntryResult Refuse(const QString& text) {
        SetError(m_error, text);
        return EntryResult::Refused;
    }

    EntryResult Stop(const QString& text) {
        SetError(m_error, text);
        return EntryResult::Stop;
    }

    EntryResult UnpackEntry(zip_uint64_t index) {
        // The raw name bytes are checked and then used unchanged as the file name, so the file
        // written carries exactly the archive's bytes.
        const char* rawName = zip_get_name(m_za, index, ZIP_FL_ENC_RAW);
        if (!rawName) return Stop(ArchiveError(m_za));
        const QByteArray name(rawName);
        const QString shownName = QString::fromUtf8(name);
        // The checks run in order: name, type, encryption, then declared size. The size check and
        // read failures stop the run; the others only skip this entry.
        if (!IsSafeEntryName(name)) return Refuse(QStringLiteral("unsafe name %1").arg(shownName));
        if (!IsPlainFileEntry(m_za, index))
            return Refuse(QStringLiteral("not a plain file: %1").arg(shownName));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(m_za, index, 0, &st) != 0) return Stop(ArchiveError(m_za));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return Refuse(QStringLiteral("encrypted entry %1").arg(shownName));
        // A declared size over a cap needs no reading; the real bytes are counted below anyway.
        if ((st.valid & ZIP_STAT_SIZE) &&
            (st.size > zip_uint64_t(m_limits.maxEntryBytes) ||
             st.size > zip_uint64_t(m_limits.maxTotalBytes - m_total)))
            return Stop(QStringLiteral("entry %1 is over the size limit").arg(shownName));

        struct stat existing;
        // AT_SYMLINK_NOFOLLOW inspects a link itself, so a link with the entry's name counts as
        // existing and is never followed.
        if (::fstatat(m_dirFd, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!m_overwrite) return Refuse(QStringLiteral("%1 exists").arg(shownName));
            if (S_ISDIR(existing.st_mode))
                return Refuse(QStringLiteral("%1 is a folder").arg(shownName));
        }

        // New files are created in place (O_EXCL never follows a link); a replacement is written
        // beside the old file and renamed over it, so a failure keeps the old one.
        const QByteArray target = m_overwrite ? QFile::encodeName(TempName()) : name;
        FdCloser out;
        // 0644 is further narrowed by the process umask.
        out.fd = ::openat(m_dirFd, target.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out.fd < 0) {
            // EEXIST here means the name appeared after the fstatat check. Without overwrite it is
            // refused like a name found there; with overwrite it is a clash of temporary names,
            // and the run stops.
            if (errno == EEXIST && !m_overwrite)
                return Refuse(QStringLiteral("%1 exists").arg(shownName));
            return Stop(QStringLiteral("cannot create %1: %2")
                            .arg(shownName, QString::fromLocal8Bit(strerror(errno))));
        }
        // Copy returns only Written or Stop.
        const EntryResult result = Copy(index, out.fd, shownName);
        ::close(out.fd);
        // The descriptor is closed before the rename or unlink, and fd is reset so FdCloser does
        // not close it a second time.
        out.fd = -1;
        if (result != EntryResult::Written) {
            ::unlinkat(m_dirFd, target.constData(), 0);
            return result;
        }
        // renameat replaces the old name in one step. If the old name was a link, the link itself
        // is replaced, not what it points to.
        if (m_overwrite &&
            ::renameat(m_dirFd, target.constData(), m_dirFd, name.constData()) != 0) {
            ::unlinkat(m_dirFd, target.constData(), 0);
            return Stop(QStringLiteral("cannot replace %1").arg(shownName));
        }
        // Names are appended in archive order, decoded from the raw bytes.
        if (m_written) m_written->append(QFile::decodeName(name));
        return EntryResult::Written;
    }

    // Copies the decompressed bytes, counting what really comes out rather than what the
    // archive declares.
    EntryResult Copy(zip_uint64_t index, int fd, const QString& shownName) {
        zip_file_t* zf = zip_fopen_index(m_za, index, 0);
        if (!zf) return Stop(ArchiveError(m_za));
        // Memory use stays at one 64 KB chunk whatever size the entry declares.
        static constexpr qint64 kChunk = 64 * 1024;
        QByteArray buffer(kChunk, Qt::Uninitialized);
        qint64 entryBytes = 0;
        EntryResult result = EntryResult::Written;
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buffer.data(), zip_uint64_t(kChunk));
            if (n < 0) {
                result = Stop(QStringLiteral("cannot read %1: %2")
                                  .arg(shownName, QString::fromUtf8(zip_file_strerror(zf))));
                break;
            }
            if (n == 0) break;
            entryBytes += n;
            // The limits are checked before a chunk is written, so no byte beyond a cap reaches
            // the disk. For example, with maxEntryBytes at 100 KB, an entry inflating to 128 KB
            // stops at the second chunk with 64 KB written, which UnpackEntry then deletes.
            if (entryBytes > m_limits.maxEntryBytes ||
                m_total + entryBytes > m_limits.maxTotalBytes) {
                result = Stop(QStringLiteral("entry %1 is over the size limit").arg(shownName));
                break;
            }
            if (!WriteAll(fd, buffer.constData(), n)) {
                result = Stop(QStringLiteral("cannot write %1").arg(shownName));
                break;
            }
        }
        // Closing reports a checksum that does not match.
        if (zip_fclose(zf) != 0 && result == EntryResult::Written)
            result = Stop(QStringLiteral("damaged entry %1").arg(shownName));
        // Only a complete entry adds to m_total, so a stopped one does not count against the
        // total.
        if (result == EntryResult::Written) m_total += entryBytes;
        return result;
    }

    zip_t* m_za;
    UnpackLimits m_limits;
    bool m_overwrite;
    QStringList* m_written;
    QString* m_error;
    int m_dirFd = -1;
    qint64 m_total = 0;
};

bool UnpackSource(zip_source_t* src, const QString& folder, const UnpackLimits& limits,
                  bool overwrite, QStringList* written, QString* error) {
    zip_error_t err;
    zip_error_init(&err);
    // On success the archive owns src, and ZipPtr discards both. On failure the source is still
    // unowned and is freed here, so callers never free it themselves.
    ZipPtr za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!za) {
        SetError(error, LibzipError(&err));
        zip_error_fini(&err);
        zip_source_free(src);
        return false;
    }
    zip_error_fini(&err);
    return Unpacker(za.get(), limits, overwrite, written, error).Run(folder);
}

} // namespace

bool IsSafeEntryName(const QByteArray& name) {
    // For example, "song.mp3" and "..x" pass, while "a/b", "C:x", "." and any name over 255 bytes
    // fail.
    if (name.isEmpty() || name.size() > 255) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        // '/' and '\\' would make a folder, ':' a drive letter (or a stream name), NUL cuts it.
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    }
    return true;
}

QByteArray BuildArchive(const QList<MemoryEntry>& entries, int level, QString* error) {
    QByteArray out;
    // The lambda stops at the first bad entry, and BuildInMemory then discards the partial
    // archive.
    const bool ok = BuildInMemory(&out, level, error, [&](zip_t* za, int lvl, int* count) {
        for (const MemoryEntry& entry : entries) {
            if (!IsSafeEntryName(entry.name)) {
                SetError(
                    error,
                    QStringLiteral("not a plain file name: %1").arg(QString::fromUtf8(entry.name)));
                return false;
            }
            zip_source_t* s =
                zip_source_buffer(za, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
            if (!s) {
                SetError(error, ArchiveError(za));
                return false;
            }
            const zip_int64_t index = zip_file_add(za, entry.name.constData(), s, 0);
            // A source the archive did not take is freed here. After a successful add it belongs
            // to the archive, so a failed SetLevel leaves it to be discarded with the archive.
            if (index < 0) {
                SetError(error, ArchiveError(za));
                zip_source_free(s);
                return false;
            }
            if (!SetLevel(za, index, lvl)) {
                SetError(error, ArchiveError(za));
                return false;
            }
            ++*count;
        }
        return true;
    });
    // An empty result means failure, since even a build without entries yields 22 bytes.
    return ok ? out : QByteArray();
}

bool WriteArchive(const QString& zipPath, const QStringList& files, int level, QString* error) {
    QByteArray out;
    const bool built = BuildInMemory(&out, level, error, [&](zip_t* za, int lvl, int* count) {
        for (const QString& file : files) {
            // Only the base name goes into the archive, and the folders are dropped.
            const QByteArray name = QFile::encodeName(QFileInfo(file).fileName());
            if (!IsSafeEntryName(name)) {
                SetError(error, QStringLiteral("not a plain file name: %1").arg(file));
                return false;
            }
            if (!QFileInfo(file).isFile()) {
                SetError(error, QStringLiteral("not a file: %1").arg(file));
                return false;
            }
            zip_error_t err;
            zip_error_init(&err);
            zip_source_t* s =
                zip_source_file_create(QFile::encodeName(file).constData(), 0, -1, &err);
            if (!s) {
                SetError(error, LibzipError(&err));
                zip_error_fini(&err);
                return false;
            }
            zip_error_fini(&err);
            const zip_int64_t index = zip_file_add(za, name.constData(), s, 0);
            if (index < 0) {
                SetError(error, ArchiveError(za));
                zip_source_free(s);
                return false;
            }
            if (!SetLevel(za, index, lvl)) {
                SetError(error, ArchiveError(za));
                return false;
            }
            ++*count;
        }
        return true;
    });
    // zipPath is touched only when the whole archive was built.
    return built && WriteAtomically(zipPath, out, error);
}

bool WriteMemoryArchive(const QString& zipPath, const QList<MemoryEntry>& entries, int level,
                        QString* error) {
    QString buildError;
    const QByteArray bytes = BuildArchive(entries, level, &buildError);
    // BuildArchive returns empty bytes only on failure, so this test catches every build error.
    if (bytes.isEmpty()) {
        SetError(error, buildError);
        return false;
    }
    return WriteAtomically(zipPath, bytes, error);
}

bool ArchiveHolds(const QString& zipPath, const QByteArray& name, const QByteArray& data) {
    int errorCode = 0;
    ZipPtr za(
        zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &errorCode));
    // The result is true only for exactly one entry, named name and deflated, whose inflated bytes
    // equal data. A stored entry with the same bytes gives false.
    if (!za || zip_get_num_entries(za.get(), 0) != 1) return false;
    const char* entryName = zip_get_name(za.get(), 0, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!entryName || name != entryName || zip_stat_index(za.get(), 0, 0, &st) != 0) return false;
    // Declared size and method are compared first, so a mismatch costs no inflating.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size != zip_uint64_t(data.size()) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE)
        return false;
    zip_file_t* zf = zip_fopen_index(za.get(), 0, 0);
    if (!zf) return false;
    static constexpr qsizetype kChunk = 256 * 1024;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    qsizetype at = 0;
    bool same = true;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buffer.data(), zip_uint64_t(kChunk));
        if (n < 0) {
            same = false;
            break;
        }
        if (n == 0) break;
        // The bound test catches an entry that inflates past data's length before memcmp could
        // read beyond data.
        if (at + n > data.size() || std::memcmp(buffer.constData(), data.constData() + at, n)) {
            same = false;
            break;
        }
        at += qsizetype(n);
    }
    // Closing checks the checksum of what was read.
    if (zip_fclose(zf) != 0) same = false;
    // The length test catches an entry that inflates to fewer bytes than data holds.
    return same && at == data.size();
}

bool Unpack(const QString& zipPath, const QString& folder, const UnpackLimits& limits,
            bool overwrite, QStringList* written, QString* error) {
    // libzip takes an empty file for an archive without entries; from a peer it is no archive.
    if (QFileInfo(zipPath).size() == 0) {
        SetError(error, QStringLiteral("not a zip archive"));
        return false;
    }
    zip_error_t err;
    zip_error_init(&err);
    // Length -1 reads the whole file, and UnpackSource takes this source over.
    zip_source_t* src = zip_source_file_create(QFile::encodeName(zipPath).constData(), 0, -1, &err);
    if (!src) {
        SetError(error, LibzipError(&err));
        zip_error_fini(&err);
        return false;
    }
    zip_error_fini(&err);
    return UnpackSource(src, folder, limits, overwrite, written, error);
}

bool UnpackBytes(const QByteArray& zip, const QString& folder, const UnpackLimits& limits,
                 bool overwrite, QStringList* written, QString* error) {
    // An empty buffer is refused for the same reason as an empty file.
    if (zip.isEmpty()) {
        SetError(error, QStringLiteral("not a zip archive"));
        return false;
    }
    zip_error_t err;
    zip_error_init(&err);
    // With freep 0 libzip never frees zip's bytes, and zip outlives the whole UnpackSource call.
    zip_source_t* src =
        zip_source_buffer_create(zip.constData(), zip_uint64_t(zip.size()), 0, &err);
    if (!src) {
        SetError(error, LibzipError(&err));
        zip_error_fini(&err);
        return false;
    }
    zip_error_fini(&err);
    return UnpackSource(src, folder, limits, overwrite, written, error);
}

bool IsPlainFileEntry(zip_t* za, std::uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // An entry whose attributes cannot be read is not taken as a plain file.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys == ZIP_OPSYS_UNIX) {
        // For entries made on Unix, the file type sits in the upper 16 bits of the attributes. A
        // type of 0 (none given) passes; any type but a regular file, such as a link or a folder,
        // fails.
        const mode_t type = (attributes >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG) return false;
    }
    if (attributes & 0x10) return false; // the MS-DOS folder attribute, set by every writer
    return true;
}

} // namespace ZipService
