#pragma once
// The songs this user shares: a scan of the shared folder and its subfolders for MP3 files,
// saved as SharedDB.dat in the data folder and zipped beside it as SharedDB.zip (the file list
// other users fetch), and the search that answers other users' queries.
#include "library/Mpeg3Head.h"
#include "library/SongList.h"
#include "library/StreamedEntry.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct stat;

// One folder as a walk read it, with the folders below it: its entries in the order read, so
// that a later update can replay a folder that has not changed instead of reading it again, and
// a whole subtree in which nothing changed as one block of lines. Not changed once its walk has
// ended: the records of later walks share it.
struct TFolderRecord {
    quint64 Dev = 0;
    quint64 Ino = 0;
    // Read again by every update: it holds links (whose targets change unseen), was reached
    // through one, or has a subfolder that could not be entered.
    bool Volatile = false;
    // Nothing in this subtree is Volatile and every subfolder in it has its record: an update
    // that changes nothing below may take the subtree's lines and records as they are.
    bool Whole = true;
    struct Item {
        // A song line: where it is (without its line end), counted from where this folder's
        // lines begin, and the file's size. Length -1: a subfolder, named by Name, whose lines
        // begin at Offset; Folder is its record, null when it was not walked.
        qsizetype Offset = 0;
        qsizetype Length = -1;
        qint64 Size = 0;
        QByteArray Name;
        std::shared_ptr<const TFolderRecord> Folder;
    };
    std::vector<Item> Items;
    // Of this folder and every one below it (their lines follow each other): the bytes and the
    // number of lines, the files' sizes added up, and the folders with a record.
    qsizetype Bytes = 0;
    qsizetype Lines = 0;
    qint64 TotalSize = 0;
    qsizetype Folders = 1;
    // The subfolder of that name, or null.
    const Item* Subfolder(QByteArrayView name) const;

private:
    friend class TLocalSongs;
    std::vector<quint32> m_byName; // indexes of the subfolder items, by name
    // Device and inode of every folder below this one with a record: what a replay of the
    // whole subtree marks as walked.
    std::vector<std::pair<quint64, quint64>> m_below;
};

// What a finished walk saw: the lines it saved and every folder it walked, by native path
// relative to the shared folder ("" for the shared folder itself, else ending with '/').
struct TWalkRecord {
    QByteArray Bytes;
    qsizetype Lines = 0;
    // The deflated pieces of SharedDB.zip as written for these lines, for the next archive.
    std::shared_ptr<const ZipService::TDeflatedPieces> Zip;
    // The folder the walk began in (its key RootKey), its lines from RootStart on; null when
    // it could not be read.
    std::shared_ptr<const TFolderRecord> Root;
    std::string RootKey;
    qsizetype RootStart = 0;

    // The record of the folder at key, and where its lines begin in Bytes; null when the walk
    // has none.
    const TFolderRecord* Find(std::string_view key, qsizetype* start = nullptr) const;
    // Every folder with a record, in the order walked, with its key.
    void ForEachFolder(const std::function<void(const std::string& key,
                                                const TFolderRecord& folder)>& visit) const;
    qsizetype FolderCount() const { return Root ? Root->Folders : 0; }
};

// Files of an update that were still being written: full wire file name -> size seen.
using TUnsettledFiles = std::unordered_map<std::string, qint64>;

// What a scan reports to its caller and hears from it; all of it is optional.
struct TScanControl {
    // Called now and then, on the scanning thread, with the number of files seen so far.
    std::function<void(qint64 filesSeen)> Progress;
    // May be set from any thread: the walk ends at the next entry and nothing is saved.
    const std::atomic<bool>* Stop = nullptr;

    // An update of a watched folder. Basis is the record of the walk before: a folder it holds
    // that is neither in Dirty (relative paths as in TWalkRecord) nor Volatile is replayed from
    // it, unread. Without a basis every folder is read.
    std::shared_ptr<const TWalkRecord> Basis;
    std::unordered_set<std::string> Dirty;
    // Non-zero: a file whose line is not reused and that was modified at or after this time
    // (nanoseconds since the epoch) is still being written and left out, unless its size is the
    // one Unsettled saw the time before (a clock or a copy that set an odd time).
    qint64 SettledBefore = 0;
    TUnsettledFiles Unsettled;
    // The deflated pieces of the archive before, when there is no basis to take them from.
    std::shared_ptr<const ZipService::TDeflatedPieces> Zip;
};

class TLocalSongs {
public:
    // sharedFolder is native; a missing trailing separator is added. dbFileName defaults to
    // SharedDB.dat in the data folder.
    explicit TLocalSongs(const QString& sharedFolder, const QString& dbFileName = QString());
    ~TLocalSongs();
    TLocalSongs(const TLocalSongs&) = delete;
    TLocalSongs& operator=(const TLocalSongs&) = delete;

    // Rebuilds Songs from the shared folder, reusing the line of every file whose full name and
    // size are unchanged since the last scan, saves SharedDB.dat and SharedDB.zip, and computes
    // TotalMB. False when control.Stop ended it early: Songs is then empty and SharedDB.dat and
    // SharedDB.zip are as they were.
    bool Scan(const TScanControl& control = {});
    // Walks root + subPath (native, both ending with a separator, subPath may be empty) and its
    // subfolders, appending a line to Songs for every *.mp3 file.
    void RecurseSubDirectories(const QString& root, const QString& subPath);
    // fileName is the full wire file name. When the last scan listed it with exactly this size,
    // its old line goes to Songs unchanged and the result is true. A listing with another size
    // is forgotten.
    bool SongAlreadyInDB(QByteArrayView fileName, QByteArrayView sizeText);
    static bool Mp3QualityOk(QByteArrayView line, int minFrequency, int minBitrate);
    // The answer to a query: UserName first, then every matching line that passes the limits.
    QByteArrayList Search(QByteArrayView query, int minFrequency, int minBitrate) const;
    // The lines of Search without the user name and without copies: each matching line is seen
    // in place, valid only during the call. For the listener that answers many searches.
    void ForEachHit(QByteArrayView query, int minFrequency, int minBitrate,
                    const std::function<void(QByteArrayView line)>& onHit) const;
    // The number of songs, kept to its low 16 bits as the login request carries it.
    quint16 GetCount() const;

    QString SharedFolder;
    // Total size in units of 1,000,000 bytes, rounded half to even, low 16 bits.
    quint16 TotalMB = 0;
    QString DBFileName;
    // The lines of the current scan, in the order found: what is saved and searched.
    TSongList Songs;
    // The lines of the last scan's file; held only while a scan runs.
    TSongList PreviousSongs;
    TMpeg3Head Mp3Head;
    qint64 TotalBytes = 0;
    // The nick sent at login: the first line of every search answer.
    QByteArray UserName;
    // Why the last scan could not read the shared folder itself (missing, not a folder, no
    // permission); empty when it could. Such a scan keeps the database of the scan before: the
    // songs it listed in this folder stay, and SharedDB.dat and SharedDB.zip are not touched.
    QString RootError;
    // Subfolders the last scan could not enter (each is logged), the first MaxUnreadableListed.
    QStringList UnreadableFolders;
    qint64 UnreadableFolderCount = 0;
    static constexpr int MaxUnreadableListed = 100;
    // The last scan's walk, for an update to replay from; null when it kept the songs of the
    // scan before (RootError).
    std::shared_ptr<const TWalkRecord> WalkRecord;
    // Files the last scan left out as still being written, and their folders (relative paths).
    TUnsettledFiles Unsettled;
    std::unordered_set<std::string> UnsettledFolders;

private:
    struct Previous;
    struct Walk;
    struct ScanZip;
    void LoadPrevious();
    QByteArray ReadSaved() const;
    void Save();
    // The pieces of the archive before; with fromDisk, read back from SharedDB.zip when no
    // scan left them in memory (the first change after a start whose scan changed nothing).
    std::shared_ptr<const ZipService::TDeflatedPieces> ReusablePieces(bool fromDisk);
    void WalkFolder(Walk& walk, int dirFd, int depth);
    // Replays the basis's record of the folder being entered (walk.basis), in one block when
    // whole; returns the record of this walk, which may be the basis's own.
    std::shared_ptr<const TFolderRecord> ReplayFolder(Walk& walk, bool whole, int depth);
    // Whether the folder being entered may be replayed from walk.basis, and in *whole whether
    // all of its subtree may.
    bool Replayable(Walk& walk, bool* whole) const;
    // Marks the folders below record as walked; false (and none marked) when one was already.
    bool ClaimFolders(Walk& walk, const TFolderRecord& record);
    std::shared_ptr<TFolderRecord> BeginRecord(Walk& walk, quint64 dev, quint64 ino);
    void EndRecord(Walk& walk, TFolderRecord& record);
    void AppendLine(Walk& walk, QByteArrayView line, qint64 size);
    // The line just appended at offset (with its line end), in the folder's record and the total.
    void RecordLine(Walk& walk, qsizetype offset, qint64 size);
    // old: the basis's item of this folder when the caller knows it.
    void EnterFolder(Walk& walk, int parentFd, const QByteArray& folderName, bool viaLink,
                     int depth, const TFolderRecord::Item* old = nullptr);
    void AddFile(Walk& walk, int dirFd, const char* name, const struct stat* linked);
    void Seen(Walk& walk);
    void StreamNewLines();
    void NoteUnreadable(const QString& folder, int error);
    bool StopRequested() const;
    void Progress(qint64 filesSeen) const;

    std::unique_ptr<Previous> m_previous;
    std::unique_ptr<ScanZip> m_scanZip;    // while a scan runs
    std::shared_ptr<TWalkRecord> m_record; // being made by the running scan
    // The database file as this scan found it, or (m_savedIsFile false) as the basis saved it.
    QByteArray m_savedBytes;
    bool m_savedIsFile = true;
    // The pieces read back from the archive on disk by this scan, once asked for.
    std::shared_ptr<const ZipService::TDeflatedPieces> m_diskPieces;
    bool m_diskPiecesRead = false;
    const TScanControl* m_control = nullptr; // while a scan runs
};

// Replaces the file at path by bytes: written beside it under the name path + ".part", then
// renamed over it, so that a program killed at any moment leaves the old file or the new one,
// whole. Not synced to the disk, which would cost more than a whole update of a watched folder:
// only for SharedDB.dat and SharedDB.zip, which every scan compares with what it found and
// writes anew when they differ. False, with the old file untouched and no temporary file left,
// when it cannot be written.
bool WriteRebuildableFile(const QString& path, QByteArrayView bytes);

// TotalBytes in units of 1,000,000 bytes, rounded half to even, low 16 bits.
quint16 MegabytesOf(qint64 bytes);
