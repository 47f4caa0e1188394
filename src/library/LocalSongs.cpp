#include "library/LocalSongs.h"

#include "library/StreamedEntry.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "library/WirePath.h"
#include "library/ZipService.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// Deeper folders are not entered: each level holds an open folder and a stack frame.
constexpr int kMaxDepth = 128;
// How often the progress callback hears from a scan, in files seen.
constexpr qint64 kProgressEvery = 256;

bool EndsWithMp3(const char* name, size_t len) {
    return len >= 4 && std::memcmp(name + len - 4, ".mp3", 4) == 0;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
};
// The folders a walk has entered. Open addressing in one array: an update marks every folder
// of each subtree it replays whole, a thousand at a time, without a node for each.
class FolderIdSet {
public:
    void Reserve(size_t count) {
        size_t capacity = 64;
        while (capacity < 2 * count)
            capacity *= 2;
        if (capacity > m_slots.size()) Rehash(capacity);
    }
    bool Contains(const FolderId& id) const {
        if (m_slots.empty()) return false;
        for (size_t i = Home(id);; i = (i + 1) & (m_slots.size() - 1)) {
            if (!m_used[i]) return false;
            if (m_slots[i] == id) return true;
        }
    }
    // False when it was there already.
    bool Insert(const FolderId& id) {
        if (2 * (m_count + 1) > m_slots.size()) Rehash(qMax<size_t>(64, 2 * m_slots.size()));
        size_t i = Home(id);
        for (; m_used[i]; i = (i + 1) & (m_slots.size() - 1))
            if (m_slots[i] == id) return false;
        m_used[i] = true;
        m_slots[i] = id;
        ++m_count;
        return true;
    }

private:
    size_t Home(const FolderId& id) const {
        const quint64 h = (quint64(id.ino) ^ quint64(id.dev) << 48) * 0x9E3779B97F4A7C15ull;
        return size_t(h >> 32) & (m_slots.size() - 1);
    }
    void Rehash(size_t capacity) {
        std::vector<FolderId> before = std::move(m_slots);
        std::vector<bool> beforeUsed = std::move(m_used);
        m_slots.assign(capacity, FolderId{});
        m_used.assign(capacity, false);
        m_count = 0;
        for (size_t i = 0; i < before.size(); ++i)
            if (beforeUsed[i]) Insert(before[i]);
    }
    std::vector<FolderId> m_slots;
    std::vector<bool> m_used;
    size_t m_count = 0;
};

std::string_view View(QByteArrayView v) {
    return std::string_view(v.data(), size_t(v.size()));
}

// The second field of a song line, empty when it has none.
QByteArrayView SizeField(QByteArrayView line) {
    const qsizetype first = line.indexOf('\t');
    if (first < 0) return {};
    const QByteArrayView rest = line.sliced(first + 1);
    const qsizetype second = rest.indexOf('\t');
    return second < 0 ? rest : rest.first(second);
}

QString ZipNameFor(const QString& dbFileName) {
    const QFileInfo info(dbFileName);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf('.');
    return info.path() + '/' + (dot < 0 ? name : name.left(dot)) + ".zip";
}

} // namespace

bool WriteRebuildableFile(const QString& path, QByteArrayView bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".part";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char* at = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= n;
    }
    // No fsync: the rename alone makes the new file appear whole or not at all.
    const bool written = ::close(fd) == 0 && left == 0;
    if (!written) {
        ::unlink(temp.constData());
        return false;
    }
#ifdef RENAME_EXCHANGE
    // Swapped with the old file, which then goes under the temporary name: a rename over a file
    // makes some file systems (ext4) write the new one out before they return, which costs
    // more than the writing itself.
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) ==
        0) {
        ::unlink(temp.constData());
        return true;
    }
#endif
    if (::rename(temp.constData(), target.constData()) == 0) return true;
    ::unlink(temp.constData());
    return false;
}

quint16 MegabytesOf(qint64 bytes) {
    qint64 whole = bytes / 1000000;
    const qint64 rest = bytes % 1000000;
    if (rest > 500000 || (rest == 500000 && (whole & 1))) ++whole;
    return quint16(whole & 0xFFFF);
}

struct TLocalSongs::Previous {
    // Full file name of each line of the last scan -> that line (in PreviousSongs, or in the
    // update's basis).
    std::unordered_map<std::string_view, QByteArrayView> byName;
};

// SharedDB.zip is deflated while the walk goes on: from the first line that differs from the
// saved file on (a scan that changes nothing writes nothing), the lines go to a helper thread
// that compresses them, so that the maximum level costs little more than the walk.
struct TLocalSongs::ScanZip {
    std::unique_ptr<ZipService::TStreamedEntry> entry; // once the lines differ
    qsizetype fed = 0;                                 // bytes of Songs given to entry
    qsizetype checked = 0; // bytes of Songs known to equal the saved file
};

namespace {
// Lines are handed over in steps of this many bytes.
constexpr qsizetype kZipStep = 64 * 1024;
} // namespace

struct TLocalSongs::Walk {
    QByteArray native;      // the folder being walked, native, ending with '/'
    QByteArray wire;        // the same in wire form, ending with '\'
    QByteArray realRoot;    // the shared folder with every link resolved, ending with '/'
    qsizetype rootLen = 0;  // of the walked root in native: what follows is a folder's record key
    bool underLink = false; // the folder being walked was reached through a link
    TFolderRecord* record = nullptr; // of the folder being walked
    qsizetype start = 0;             // where its lines begin in Songs
    // The basis's record of the folder being walked (in its parent's item, or the root), or
    // null; and where its lines begin in the basis.
    const std::shared_ptr<const TFolderRecord>* basis = nullptr;
    qsizetype basisStart = 0;
    // Folders with a dirty folder somewhere below them: replayed one by one, not as a block.
    std::unordered_set<std::string> above;
    FolderIdSet walked;
    QByteArray line;
    std::string key; // of the folder being looked up, kept for its room
    qint64 filesSeen = 0;
    bool depthLogged = false;
};

const TFolderRecord::Item* TFolderRecord::Subfolder(QByteArrayView name) const {
    const auto it =
        std::lower_bound(m_byName.begin(), m_byName.end(), name,
                         [this](quint32 i, QByteArrayView n) { return Items[i].Name < n; });
    return it != m_byName.end() && Items[*it].Name == name ? &Items[*it] : nullptr;
}

const TFolderRecord* TWalkRecord::Find(std::string_view key, qsizetype* start) const {
    if (!Root || key.substr(0, RootKey.size()) != RootKey) return nullptr;
    const TFolderRecord* at = Root.get();
    qsizetype begins = RootStart;
    for (std::string_view rest = key.substr(RootKey.size()); !rest.empty();) {
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return nullptr;
        const TFolderRecord::Item* item =
            at->Subfolder(QByteArrayView(rest.data(), qsizetype(slash)));
        if (!item || !item->Folder) return nullptr;
        begins += item->Offset;
        at = item->Folder.get();
        rest.remove_prefix(slash + 1);
    }
    if (start) *start = begins;
    return at;
}

void TWalkRecord::ForEachFolder(
    const std::function<void(const std::string& key, const TFolderRecord& folder)>& visit) const {
    if (!Root) return;
    std::string key = RootKey;
    const std::function<void(const TFolderRecord&)> walk = [&](const TFolderRecord& folder) {
        visit(key, folder);
        for (const TFolderRecord::Item& item : folder.Items) {
            if (!item.Folder) continue;
            const size_t length = key.size();
            key.append(item.Name.constData(), size_t(item.Name.size())).append(1, '/');
            walk(*item.Folder);
            key.resize(length);
        }
    };
    walk(*Root);
}

TLocalSongs::TLocalSongs(const QString& sharedFolder, const QString& dbFileName)
    : SharedFolder(sharedFolder), DBFileName(dbFileName) {
    if (!SharedFolder.isEmpty() && !SharedFolder.endsWith('/')) SharedFolder += '/';
    if (DBFileName.isEmpty()) DBFileName = DataFolder::FilePath("SharedDB.dat");
}

TLocalSongs::~TLocalSongs() = default;

quint16 TLocalSongs::GetCount() const {
    return quint16(Songs.Count() & 0xFFFF);
}

bool TLocalSongs::StopRequested() const {
    return m_control && m_control->Stop && m_control->Stop->load(std::memory_order_relaxed);
}

void TLocalSongs::Progress(qint64 filesSeen) const {
    if (m_control && m_control->Progress) m_control->Progress(filesSeen);
}

bool TLocalSongs::Scan(const TScanControl& control) {
    m_control = &control;
    struct Release {
        const TScanControl*& control;
        ~Release() { control = nullptr; }
    } release{m_control};
    TotalBytes = 0;
    Songs.Clear();
    RootError.clear();
    UnreadableFolders.clear();
    UnreadableFolderCount = 0;
    WalkRecord.reset();
    Unsettled.clear();
    UnsettledFolders.clear();
    m_record = std::make_shared<TWalkRecord>();
    m_diskPieces.reset();
    m_diskPiecesRead = false;
    if (control.Basis) {
        // An update: the lines to reuse are the basis's, looked up folder by folder as folders
        // are read. The file is taken to hold what the basis's walk saved, so it is not read
        // unless it is to be left as it is (Save) or kept (a missing shared folder).
        m_previous = std::make_unique<Previous>();
        m_savedBytes = control.Basis->Bytes;
        m_savedIsFile = false;
        Songs.Reserve(control.Basis->Bytes.size() + 4096, control.Basis->Lines + 64);
    } else {
        LoadPrevious();
        Songs.Reserve(m_savedBytes.size() + 4096, PreviousSongs.Count() + 64);
    }
    m_scanZip = std::make_unique<ScanZip>();
    RecurseSubDirectories(SharedFolder, QString());
    if (StopRequested()) {
        // Half a walk is no database: nothing is kept and nothing written.
        m_record.reset();
        Unsettled.clear();
        UnsettledFolders.clear();
        m_scanZip.reset();
        m_previous.reset();
        PreviousSongs.Clear();
        m_savedBytes.clear();
        Songs.Clear();
        TotalBytes = 0;
        TotalMB = 0;
        return false;
    }
    if (RootError.isEmpty() || !QFileInfo::exists(DBFileName)) {
        Save();
        m_record->Bytes = Songs.FileBytes();
        m_record->Lines = Songs.Count();
        WalkRecord = std::move(m_record);
    } else {
        if (control.Basis) PreviousSongs.SetFileText(ReadSaved());
        // A folder that is not there (a drive not mounted) is not a folder without songs: the
        // last scan's songs of this folder stay, and the files on disk keep them.
        LogError(QStringLiteral("LocalDB/Scan: %1: %2").arg(SharedFolder, RootError));
        Songs.Clear();
        TotalBytes = 0;
        QByteArray folder = QFile::encodeName(SharedFolder);
        if (!folder.endsWith('/')) folder += '/';
        const QByteArray prefix = NativeBytesToWire(folder);
        for (qsizetype i = 0; i < PreviousSongs.Count(); ++i) {
            const QByteArrayView line = PreviousSongs.Line(i);
            if (!line.startsWith(prefix)) continue;
            Songs.Append(line);
            TotalBytes += SizeField(line).toLongLong();
        }
    }
    m_scanZip.reset();
    m_record.reset();
    TotalMB = MegabytesOf(TotalBytes);
    // The old lines are needed only while scanning.
    m_previous.reset();
    PreviousSongs.Clear();
    m_savedBytes.clear();
    m_diskPieces.reset();
    // The search index is built by the first search, not here: a rescan that nobody searches
    // afterwards costs no more than the walk.
    return true;
}

QByteArray TLocalSongs::ReadSaved() const {
    QFile file(DBFileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TLocalSongs::LoadPrevious() {
    m_previous = std::make_unique<Previous>();
    m_savedBytes = ReadSaved();
    m_savedIsFile = true;
    PreviousSongs.SetFileText(m_savedBytes);
    const qsizetype count = PreviousSongs.Count();
    m_previous->byName.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView line = PreviousSongs.Line(i);
        // Only lines of a full file name can be songs: a drive letter, or a wire path from the
        // root of a POSIX file system.
        if (!line.contains(':') && !line.startsWith('\\')) continue;
        const qsizetype tab = line.indexOf('\t');
        const QByteArrayView name = tab < 0 ? line : line.first(tab);
        m_previous->byName.emplace(View(name), line); // the first line of a name wins
    }
}

bool TLocalSongs::SongAlreadyInDB(QByteArrayView fileName, QByteArrayView sizeText) {
    if (!m_previous) return false;
    const auto it = m_previous->byName.find(View(fileName));
    if (it == m_previous->byName.end()) return false;
    const QByteArrayView line = it->second;
    if (SizeField(line) == sizeText) {
        Songs.Append(line);
        return true;
    }
    m_previous->byName.erase(it);
    return false;
}

void TLocalSongs::RecurseSubDirectories(const QString& root, const QString& subPath) {
    Walk walk;
    walk.native = QFile::encodeName(root + subPath);
    if (walk.native.isEmpty()) return;
    if (!walk.native.endsWith('/')) walk.native += '/';
    // A folder whose path cannot travel shares nothing: its lines would be misread.
    if (!IsShareableName(walk.native)) {
        LogError(QStringLiteral("LocalDB/RecurseSubDirectories"));
        return;
    }
    walk.wire = NativeBytesToWire(walk.native);
    char* real = ::realpath(QFile::encodeName(root).constData(), nullptr);
    if (!real) {
        // A missing shared folder shares nothing.
        if (subPath.isEmpty()) RootError = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    walk.realRoot = real;
    std::free(real);
    if (!walk.realRoot.endsWith('/')) walk.realRoot += '/';
    QByteArray rootNative = QFile::encodeName(root);
    if (!rootNative.endsWith('/')) rootNative += '/';
    walk.rootLen = rootNative.size();
    if (!m_record) m_record = std::make_shared<TWalkRecord>();

    const int fd = ::open(walk.native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (subPath.isEmpty())
            RootError = QString::fromLocal8Bit(std::strerror(errno));
        else
            NoteUnreadable(QFile::decodeName(walk.native), errno);
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    std::string rootKey(walk.native.constData() + walk.rootLen,
                        size_t(walk.native.size() - walk.rootLen));
    if (m_control && m_control->Basis) {
        const TWalkRecord& basis = *m_control->Basis;
        walk.walked.Reserve(size_t(basis.FolderCount()) + 64);
        if (basis.Root && basis.RootKey == rootKey) {
            walk.basis = &basis.Root;
            walk.basisStart = basis.RootStart;
        }
        // Every folder that holds a dirty one: "" and each parent path of each dirty path.
        for (const std::string& key : m_control->Dirty) {
            if (key.empty()) continue;
            walk.above.insert(std::string());
            for (size_t p = key.find('/'); p != std::string::npos && p + 1 < key.size();
                 p = key.find('/', p + 1))
                walk.above.insert(key.substr(0, p + 1));
        }
    }
    walk.walked.Insert({st.st_dev, st.st_ino});
    walk.line.reserve(1024);
    const qsizetype rootStart = Songs.FileBytes().size();
    bool whole = false;
    const TFolderRecord* replay = Replayable(walk, &whole) ? walk.basis->get() : nullptr;
    std::shared_ptr<const TFolderRecord> top;
    if (replay && replay->Dev == quint64(st.st_dev) && replay->Ino == quint64(st.st_ino)) {
        ::close(fd);
        top = ReplayFolder(walk, whole, 0);
    } else {
        const std::shared_ptr<TFolderRecord> record = BeginRecord(walk, st.st_dev, st.st_ino);
        WalkFolder(walk, fd, 0);
        EndRecord(walk, *record);
        top = record;
    }
    m_record->Root = std::move(top);
    m_record->RootKey = std::move(rootKey);
    m_record->RootStart = rootStart;
    if (!StopRequested()) Progress(walk.filesSeen);
}

void TLocalSongs::NoteUnreadable(const QString& folder, int error) {
    LogError(QStringLiteral("LocalDB/RecurseSubDirectories: cannot read %1: %2")
                 .arg(folder, QString::fromLocal8Bit(std::strerror(error))));
    if (UnreadableFolders.size() < MaxUnreadableListed) UnreadableFolders << folder;
    ++UnreadableFolderCount;
}

void TLocalSongs::StreamNewLines() {
    // An update deflates at the end, all at once: of what it replayed, the archive before has
    // the pieces already.
    if (!m_scanZip || (m_control && m_control->Basis)) return;
    ScanZip& z = *m_scanZip;
    const QByteArray& bytes = Songs.FileBytes();
    if (!z.entry) {
        const qsizetype n = bytes.size();
        if (n <= m_savedBytes.size() &&
            std::memcmp(bytes.constData() + z.checked, m_savedBytes.constData() + z.checked,
                        size_t(n - z.checked)) == 0) {
            z.checked = n;
            return;
        }
        z.entry = std::make_unique<ZipService::TStreamedEntry>(
            QFile::encodeName(QFileInfo(DBFileName).fileName()), 9, ReusablePieces(true));
    }
    if (bytes.size() - z.fed < kZipStep) return;
    z.entry->Feed(QByteArrayView(bytes).sliced(z.fed));
    z.fed = bytes.size();
}

void TLocalSongs::Seen(Walk& walk) {
    StreamNewLines();
    ++walk.filesSeen;
    if (walk.filesSeen % kProgressEvery == 0) Progress(walk.filesSeen);
}

bool TLocalSongs::Replayable(Walk& walk, bool* whole) const {
    *whole = false;
    if (!m_control || !m_control->Basis || walk.underLink || !walk.basis || !*walk.basis ||
        (*walk.basis)->Volatile)
        return false;
    std::string& key = walk.key;
    key.assign(walk.native.constData() + walk.rootLen, size_t(walk.native.size() - walk.rootLen));
    if (m_control->Dirty.count(key)) return false;
    *whole = (*walk.basis)->Whole && !walk.above.count(key);
    return true;
}

bool TLocalSongs::ClaimFolders(Walk& walk, const TFolderRecord& record) {
    // One reached already (through a link read before it) is left out, as a walk would.
    for (const auto& [dev, ino] : record.m_below)
        if (walk.walked.Contains({dev_t(dev), ino_t(ino)})) return false;
    for (const auto& [dev, ino] : record.m_below)
        walk.walked.Insert({dev_t(dev), ino_t(ino)});
    return true;
}

std::shared_ptr<TFolderRecord> TLocalSongs::BeginRecord(Walk& walk, quint64 dev, quint64 ino) {
    auto record = std::make_shared<TFolderRecord>();
    record->Dev = dev;
    record->Ino = ino;
    record->Volatile = walk.underLink;
    walk.record = record.get();
    walk.start = Songs.FileBytes().size();
    return record;
}

void TLocalSongs::EndRecord(Walk& walk, TFolderRecord& record) {
    record.Bytes = Songs.FileBytes().size() - walk.start;
    record.Lines = 0;
    record.TotalSize = 0;
    record.Folders = 1;
    record.Whole = !record.Volatile;
    record.m_byName.clear();
    record.m_below.clear();
    for (size_t i = 0; i < record.Items.size(); ++i) {
        const TFolderRecord::Item& item = record.Items[i];
        if (item.Length >= 0) {
            ++record.Lines;
            record.TotalSize += item.Size;
            continue;
        }
        record.m_byName.push_back(quint32(i));
        if (!item.Folder) {
            record.Whole = false;
            continue;
        }
        record.m_below.emplace_back(item.Folder->Dev, item.Folder->Ino);
        record.m_below.insert(record.m_below.end(), item.Folder->m_below.begin(),
                              item.Folder->m_below.end());
        record.Lines += item.Folder->Lines;
        record.TotalSize += item.Folder->TotalSize;
        record.Folders += item.Folder->Folders;
        record.Whole = record.Whole && item.Folder->Whole;
    }
    std::sort(record.m_byName.begin(), record.m_byName.end(), [&record](quint32 a, quint32 b) {
        return record.Items[a].Name < record.Items[b].Name;
    });
}

void TLocalSongs::AppendLine(Walk& walk, QByteArrayView line, qint64 size) {
    const qsizetype offset = Songs.FileBytes().size();
    Songs.Append(line);
    RecordLine(walk, offset, size);
}

void TLocalSongs::RecordLine(Walk& walk, qsizetype offset, qint64 size) {
    TotalBytes += size;
    TFolderRecord::Item item;
    item.Offset = offset - walk.start;
    item.Length = Songs.FileBytes().size() - offset - 2;
    item.Size = size;
    walk.record->Items.push_back(std::move(item));
}

// A folder that has not changed since the basis was walked: its lines and subfolders come from
// the record, in the order they were read, and nothing of it is read again. A subtree in which
// nothing changed is taken whole: its lines follow each other in the basis, and its records
// stay valid where they land, since they count from their own first line.
std::shared_ptr<const TFolderRecord> TLocalSongs::ReplayFolder(Walk& walk, bool whole, int depth) {
    const std::shared_ptr<const TFolderRecord>& oldRecord = *walk.basis;
    const TFolderRecord& old = *oldRecord;
    const QByteArrayView bytes(m_control->Basis->Bytes);
    const qsizetype oldStart = walk.basisStart;
    if (whole && ClaimFolders(walk, old)) {
        Songs.AppendFileLines(bytes.sliced(oldStart, old.Bytes));
        TotalBytes += old.TotalSize;
        StreamNewLines();
        return oldRecord;
    }
    TFolderRecord* const parent = walk.record;
    const qsizetype parentStart = walk.start;
    const std::shared_ptr<TFolderRecord> record = BeginRecord(walk, old.Dev, old.Ino);
    record->Items.reserve(old.Items.size());
    const auto end = old.Items.end();
    for (auto it = old.Items.begin(); it != end;) {
        if (StopRequested()) break;
        if (it->Length < 0) {
            EnterFolder(walk, -1, it->Name, false, depth, &*it);
            ++it;
            continue;
        }
        // Lines that follow each other in the basis are copied in one piece.
        auto last = it;
        while (std::next(last) != end && std::next(last)->Length >= 0 &&
               std::next(last)->Offset == last->Offset + last->Length + 2)
            ++last;
        const qsizetype from = oldStart + it->Offset;
        // From where an item's line began in the basis to where it begins in this record.
        const qsizetype shift = Songs.FileBytes().size() - from + oldStart - walk.start;
        Songs.AppendFileLines(
            bytes.sliced(from, oldStart + last->Offset + last->Length + 2 - from));
        for (++last; it != last; ++it) {
            TFolderRecord::Item item;
            item.Offset = it->Offset + shift;
            item.Length = it->Length;
            item.Size = it->Size;
            TotalBytes += it->Size;
            record->Items.push_back(std::move(item));
        }
    }
    EndRecord(walk, *record);
    StreamNewLines();
    walk.record = parent;
    walk.start = parentStart;
    return record;
}

void TLocalSongs::WalkFolder(Walk& walk, int dirFd, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    if (m_control && m_control->Basis && m_previous && walk.basis && *walk.basis) {
        // An update reads this folder again: the lines it had may be reused.
        {
            const QByteArrayView bytes(m_control->Basis->Bytes);
            for (const TFolderRecord::Item& item : (*walk.basis)->Items) {
                if (item.Length < 0) continue;
                const QByteArrayView line =
                    bytes.sliced(walk.basisStart + item.Offset, item.Length);
                const qsizetype tab = line.indexOf('\t');
                m_previous->byName.emplace(View(tab < 0 ? line : line.first(tab)), line);
            }
        }
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (StopRequested()) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        const size_t len = std::strlen(name);
        unsigned char type = entry->d_type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = IFTODT(st.st_mode);
        }
        const bool shareable = IsShareableName(QByteArrayView(name, qsizetype(len)));
        if (type == DT_DIR) {
            if (shareable) EnterFolder(walk, dirFd, QByteArray(name, qsizetype(len)), false, depth);
        } else if (type == DT_REG) {
            Seen(walk);
            if (shareable && EndsWithMp3(name, len)) AddFile(walk, dirFd, name, nullptr);
        } else if (type == DT_LNK) {
            // A link is taken only when it stays inside the shared folder; a folder reached
            // twice (a link back up, or to a folder walked already) is not walked again.
            // Its target may change without this folder changing: updates read it again.
            walk.record->Volatile = true;
            if (::fstatat(dirFd, name, &st, 0) != 0) continue;
            const bool isFile = S_ISREG(st.st_mode);
            if (isFile) Seen(walk);
            if (!shareable || (!isFile && !S_ISDIR(st.st_mode))) continue;
            if (isFile && !EndsWithMp3(name, len)) continue;
            char* real = ::realpath((walk.native + name).constData(), nullptr);
            if (!real) continue;
            const bool inside =
                std::strncmp(real, walk.realRoot.constData(), size_t(walk.realRoot.size())) == 0;
            std::free(real);
            if (!inside) continue;
            if (isFile)
                AddFile(walk, dirFd, name, &st);
            else
                EnterFolder(walk, dirFd, QByteArray(name, qsizetype(len)), true, depth);
        }
        // Sockets, pipes and devices are no songs.
    }
    ::closedir(dir);
}

// parentFd is -1 when the parent folder was replayed and not opened.
void TLocalSongs::EnterFolder(Walk& walk, int parentFd, const QByteArray& folderName, bool viaLink,
                              int depth, const TFolderRecord::Item* old) {
    const char* const name = folderName.constData();
    TFolderRecord* const parent = walk.record;
    const qsizetype parentStart = walk.start;
    TFolderRecord::Item item;
    item.Name = folderName;
    item.Offset = Songs.FileBytes().size() - parentStart;
    parent->Items.push_back(std::move(item));
    const size_t slot = parent->Items.size() - 1;
    if (depth + 1 > kMaxDepth) {
        if (!walk.depthLogged) LogError(QStringLiteral("LocalDB/RecurseSubDirectories"));
        walk.depthLogged = true;
        parent->Volatile = true;
        return;
    }
    const qsizetype nativeLen = walk.native.size();
    const qsizetype wireLen = walk.wire.size();
    const bool underLink = walk.underLink;
    const std::shared_ptr<const TFolderRecord>* const parentBasis = walk.basis;
    const qsizetype parentBasisStart = walk.basisStart;
    walk.native.append(name).append('/');
    walk.wire.append(name).append('\\');
    walk.underLink = underLink || viaLink;
    // The basis's record of this folder: the item being replayed, or the one of this name.
    if (!old && parentBasis && *parentBasis) old = (*parentBasis)->Subfolder(folderName);
    walk.basis = old ? &old->Folder : nullptr;
    walk.basisStart = old ? parentBasisStart + old->Offset : 0;
    struct Restore {
        Walk& walk;
        TFolderRecord* parent;
        qsizetype parentStart;
        const std::shared_ptr<const TFolderRecord>* parentBasis;
        qsizetype parentBasisStart;
        qsizetype nativeLen, wireLen;
        bool underLink;
        ~Restore() {
            walk.native.truncate(nativeLen);
            walk.wire.truncate(wireLen);
            walk.underLink = underLink;
            walk.record = parent;
            walk.start = parentStart;
            walk.basis = parentBasis;
            walk.basisStart = parentBasisStart;
        }
    } restore{walk,      parent,  parentStart, parentBasis, parentBasisStart,
              nativeLen, wireLen, underLink};

    bool whole = false;
    const TFolderRecord* replay = Replayable(walk, &whole) ? walk.basis->get() : nullptr;
    if (replay && parentFd < 0) {
        if (walk.walked.Insert({dev_t(replay->Dev), ino_t(replay->Ino)}))
            parent->Items[slot].Folder = ReplayFolder(walk, whole, depth + 1);
        return;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (viaLink ? 0 : O_NOFOLLOW);
    const int fd = parentFd >= 0
                       ? ::openat(parentFd, name, flags)
                       : ::open(walk.native.first(walk.native.size() - 1).constData(), flags);
    if (fd < 0) {
        // Its songs are missing from the list: say where, so the user can find out why.
        const int error = errno;
        NoteUnreadable(QFile::decodeName(walk.native.first(walk.native.size() - 1)), error);
        parent->Volatile = true;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !walk.walked.Insert({st.st_dev, st.st_ino})) {
        ::close(fd);
        return;
    }
    if (replay && replay->Dev == quint64(st.st_dev) && replay->Ino == quint64(st.st_ino)) {
        ::close(fd);
        parent->Items[slot].Folder = ReplayFolder(walk, whole, depth + 1);
        return;
    }
    const std::shared_ptr<TFolderRecord> record = BeginRecord(walk, st.st_dev, st.st_ino);
    WalkFolder(walk, fd, depth + 1);
    EndRecord(walk, *record);
    parent->Items[slot].Folder = record;
}

// linked is the target's status for a file reached through a link, else nullptr.
void TLocalSongs::AddFile(Walk& walk, int dirFd, const char* name, const struct stat* linked) {
    QByteArray& line = walk.line;
    line.resize(0);
    line.append(walk.wire).append(name);
    const qsizetype nameLen = line.size();
    const QByteArrayView fullName(line.constData(), nameLen);

    // A file new since the last scan is opened at once: its size and header come from the one
    // open. A known file needs only its size to decide.
    struct stat st;
    int fd = -1;
    if (linked) {
        st = *linked;
    } else {
        const bool known = m_previous && m_previous->byName.count(View(fullName));
        if (!known) fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 ? ::fstat(fd, &st) != 0
                    : ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return;
    }
    const qint64 size = st.st_size;
    char sizeText[24];
    const auto sizeEnd = std::to_chars(sizeText, sizeText + sizeof sizeText, size).ptr;
    const QByteArrayView sizeView(sizeText, sizeEnd - sizeText);
    const qsizetype offset = Songs.FileBytes().size();
    if (fd < 0 && SongAlreadyInDB(fullName, sizeView)) {
        RecordLine(walk, offset, size);
        return;
    }
    if (m_control && m_control->SettledBefore) {
        // A file still being written (a copy, a download) is shared once it has stopped
        // changing: a later update looks at it again.
        const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (modified >= m_control->SettledBefore) {
            std::string key(fullName.data(), size_t(fullName.size()));
            const auto seen = m_control->Unsettled.find(key);
            if (seen == m_control->Unsettled.end() || seen->second != size) {
                Unsettled.emplace(std::move(key), size);
                UnsettledFolders.emplace(walk.native.constData() + walk.rootLen,
                                         size_t(walk.native.size() - walk.rootLen));
                if (fd >= 0) ::close(fd);
                return;
            }
        }
    }
    const bool ok = fd >= 0 ? Mp3Head.getHeaderFromFd(fd, size) : Mp3Head.getHeaderAt(dirFd, name);
    if (fd >= 0) ::close(fd);
    line.append('\t').append(sizeView.data(), sizeView.size()).append('\t');
    if (ok) {
        line.append(Mp3Head.BitrateText).append('\t').append(Mp3Head.FrequencyText).append('\t');
        line.append(Mp3Head.ModeText.contains("Mono") ? "Mono" : "Stereo");
    } else {
        line.append("\t\t");
    }
    AppendLine(walk, line, size);
}

std::shared_ptr<const ZipService::TDeflatedPieces> TLocalSongs::ReusablePieces(bool fromDisk) {
    if (!m_control) return nullptr;
    std::shared_ptr<const ZipService::TDeflatedPieces> pieces =
        m_control->Basis ? m_control->Basis->Zip : m_control->Zip;
    if (pieces || m_diskPieces || !fromDisk || m_diskPiecesRead)
        return pieces ? pieces : m_diskPieces;
    m_diskPiecesRead = true;
    // The text the archive should hold: the basis's lines, or the file as this scan found it.
    const QByteArray& text = m_control->Basis ? m_control->Basis->Bytes : m_savedBytes;
    QFile zip(ZipNameFor(DBFileName));
    // Reading back costs one inflate, a fraction of deflating all of it anew.
    if (text.isEmpty() || !zip.open(QIODevice::ReadOnly) ||
        zip.size() > text.size() + text.size() / 4 + 65536)
        return nullptr;
    m_diskPieces = ZipService::PiecesOfArchive(
        zip.readAll(), QFile::encodeName(QFileInfo(DBFileName).fileName()), text);
    return m_diskPieces;
}

void TLocalSongs::Save() {
    const QByteArray& bytes = Songs.FileBytes();
    const QString zipPath = ZipNameFor(DBFileName);
    const QByteArray entryName = QFile::encodeName(QFileInfo(DBFileName).fileName());
    // An unchanged folder leaves both files as they are, provided the archive still holds
    // exactly these lines.
    if (bytes == m_savedBytes && (m_savedIsFile || ReadSaved() == bytes) &&
        QFileInfo::exists(DBFileName) && ZipService::ArchiveHolds(zipPath, entryName, bytes)) {
        if (m_record) m_record->Zip = ReusablePieces(false);
        return;
    }
    // The lines deflated during the walk and the rest now, or (an update) all of them now;
    // libzip when that fails.
    if (m_scanZip) {
        ScanZip& z = *m_scanZip;
        if (!z.entry) {
            // The two or three pieces an update deflates anew take the fastest level (a tenth
            // of the maximum's time, a few percent more bytes for those pieces alone); a full
            // scan deflates at the maximum.
            const bool update = m_control && m_control->Basis;
            z.entry = std::make_unique<ZipService::TStreamedEntry>(entryName, update ? 1 : 9,
                                                                   ReusablePieces(true));
            z.entry->FeedWhole(bytes);
        } else {
            z.entry->Feed(QByteArrayView(bytes).sliced(z.fed));
        }
        z.fed = bytes.size();
    }
    if (!WriteRebuildableFile(DBFileName, bytes)) LogError(QStringLiteral("LocalDB/Scan"));
    QByteArray archive;
    if (m_scanZip) {
        archive = m_scanZip->entry->Finish();
        if (m_record) m_record->Zip = m_scanZip->entry->Pieces(&bytes);
    }
    const bool written = !archive.isEmpty() && WriteRebuildableFile(zipPath, archive);
    if (!written && !ZipService::WriteMemoryArchive(zipPath, {{entryName, bytes}}, 9))
        LogError(QStringLiteral("LocalDB/Scan"));
}

bool TLocalSongs::Mp3QualityOk(QByteArrayView line, int minFrequency, int minBitrate) {
    bool notANumber = false;
    const bool ok = SongLineQualityOk(line, minFrequency, minBitrate, &notANumber);
    if (notANumber) LogError(QStringLiteral("LocalDB/Mp3QualityOk"));
    return ok;
}

QByteArrayList TLocalSongs::Search(QByteArrayView query, int minFrequency, int minBitrate) const {
    QByteArrayList result;
    result.append(UserName);
    bool notANumber = false;
    Songs.Search(query, minFrequency, minBitrate, result, &notANumber);
    // One entry per search, however many lines were odd.
    if (notANumber) LogError(QStringLiteral("LocalDB/Mp3QualityOk"));
    return result;
}

void TLocalSongs::ForEachHit(QByteArrayView query, int minFrequency, int minBitrate,
                             const std::function<void(QByteArrayView line)>& onHit) const {
    bool notANumber = false;
    Songs.ForEachHit(query, minFrequency, minBitrate, onHit, &notANumber);
    if (notANumber) LogError(QStringLiteral("LocalDB/Mp3QualityOk"));
}
