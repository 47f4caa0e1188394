#pragma once
// Zip archives over libzip: writing our own archives, unpacking untrusted ones from the network.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

struct zip; // libzip's zip_t

namespace ZipService {

struct MemoryEntry {
    QByteArray name; // plain file name, no folder
    QByteArray data;
};

// Caps for unpacking archives from the network.
struct UnpackLimits {
    int maxEntries = 16;
    qint64 maxEntryBytes = 256LL * 1024 * 1024;
    qint64 maxTotalBytes = 512LL * 1024 * 1024;
};

// Writes zipPath (atomically) holding each file under its base name, deflated at level 0..9.
bool WriteArchive(const QString& zipPath, const QStringList& files, int level,
                  QString* error = nullptr);

// Builds an archive in memory from named buffers, deflated at level 0..9 (0 stores). Empty on
// failure; an archive without entries is the 22-byte end record alone.
QByteArray BuildArchive(const QList<MemoryEntry>& entries, int level, QString* error = nullptr);

// Writes zipPath (atomically) from named buffers, deflated at level 0..9.
bool WriteMemoryArchive(const QString& zipPath, const QList<MemoryEntry>& entries, int level,
                        QString* error = nullptr);

// True when zipPath is a sound archive whose one entry is name, deflated, holding exactly data.
bool ArchiveHolds(const QString& zipPath, const QByteArray& name, const QByteArray& data);

// True when entry index of an open archive is recorded as a plain file: links, folders and
// devices are refused by their recorded attributes (Unix mode, the MS-DOS folder bit).
bool IsPlainFileEntry(::zip* za, std::uint64_t index);

// True when an entry name is a plain file name: no folder, "..", drive letter, absolute path,
// backslash or NUL.
bool IsSafeEntryName(const QByteArray& name);

// Unpacks an untrusted archive (a file or bytes) into folder. Only plain file entries with safe
// names are taken; existing files are kept unless overwrite; links are never followed; the caps
// stop it with nothing written beyond them. The names written go to *written. True when every
// entry was taken; a refused entry (unsafe name, link, existing file) is skipped and makes the
// result false, a cap or a damaged entry stops the unpacking. A file that stops half-way is
// removed, and a file being replaced keeps its old content until the new one is complete.
bool Unpack(const QString& zipPath, const QString& folder, const UnpackLimits& limits,
            bool overwrite, QStringList* written = nullptr, QString* error = nullptr);
bool UnpackBytes(const QByteArray& zip, const QString& folder, const UnpackLimits& limits,
                 bool overwrite, QStringList* written = nullptr, QString* error = nullptr);

} // namespace ZipService
