/*
 * Decides whether a wished song is already present and starts its download when it is not.
 * AlreadyHave looks in four places in turn and stops at the first match: a file in the save folder
 * with the song's local name and size, an active or queued download with the same remote name and
 * size, a resume-list line, and a line of the shared songs. The save folder and the download lists
 * compare sizes as numbers. The resume list and the shared songs compare the size text exactly, so
 * "0123" does not match "123". StartDownload needs SaveFolder to exist or be creatable, and both
 * methods run their work inside Guarded.
 */
#include "transfer/WishDownloads.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "library/LocalSongs.h"
#include "transfer/DownloadTarget.h"
#include "transfer/Downloads.h"
#include "transfer/ResultDownloads.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The file name part of a wire path ("\" between folders).
QByteArrayView WireFileName(QByteArrayView path) {
    // With no backslash the whole path is the name; "a\b\song.mp3" gives "song.mp3".
    const qsizetype slash = path.lastIndexOf('\\');
    return slash < 0 ? path : path.sliced(slash + 1);
}

// A download matches only when both its size and its exact remote name agree; null entries are
// skipped.
bool ListHas(const TDownloadList& list, const QByteArray& name, qint64 size) {
    for (int i = 0; i < list.Count(); ++i) {
        const TTcpDownload* d = list.Item(i);
        if (d && d->Size() == size && d->RemoteName() == name) return true;
    }
    return false;
}

} // namespace

TWishDownloads::TWishDownloads(TDownloads& downloads, TIniFile& settings,
                               std::function<const TLocalSongs*()> sharedSongs)
    : m_downloads(downloads), m_settings(settings), m_sharedSongs(std::move(sharedSongs)) {}

QString TWishDownloads::SaveFolder() const {
    return DownloadTarget::SaveFolder(&m_settings);
}

bool TWishDownloads::AlreadyHave(const QByteArray& fileName, const QByteArray& sizeText) {
    bool have = false;
    Guarded("WishDownloads/AlreadyHave", [&] {
        bool ok = false;
        // A size that does not parse as an integer, such as "12a", means false without any lookup.
        const qint64 size = sizeText.toLongLong(&ok);
        if (!ok) return;
        // An empty local name skips the save-folder check, but the other places are still
        // searched.
        const QString name = DownloadTarget::LocalNameOf(DecodeFileText(fileName));
        const QFileInfo saved(SaveFolder() + name);
        if (!name.isEmpty() && saved.isFile() && saved.size() == size) {
            have = true;
            return;
        }
        if (ListHas(m_downloads.ActiveDownloads(), fileName, size) ||
            ListHas(m_downloads.QueuedDownloads(), fileName, size)) {
            have = true;
            return;
        }
        for (const QByteArray& line : m_downloads.ResumeList().ReadLines()) {
            const QList<QByteArray> f = line.split('\t');
            // Resume lines are tab-separated with at least four fields: field 2 is a wire path, of
            // which only the file name is compared, and field 3 is the size text.
            if (f.size() >= 4 && f[3] == sizeText && WireFileName(f[2]) == fileName) {
                have = true;
                return;
            }
        }
        // Either a missing callback or a null song list ends the search with false.
        const TLocalSongs* songs = m_sharedSongs ? m_sharedSongs() : nullptr;
        if (!songs) return;
        for (qsizetype i = 0; i < songs->Songs.Count(); ++i) {
            const QByteArrayView line = songs->Songs.Line(i);
            const qsizetype tab = line.indexOf('\t');
            if (tab < 0) continue;
            // A shared-song line is "path<TAB>size", optionally followed by more tab fields; the
            // size is cut at the next tab.
            QByteArrayView size = line.sliced(tab + 1);
            const qsizetype next = size.indexOf('\t');
            if (next >= 0) size = size.first(next);
            if (size == sizeText && WireFileName(line.first(tab)) == fileName) {
                have = true;
                return;
            }
        }
    });
    return have;
}

bool TWishDownloads::StartDownload(const TSearchResult& hit, QString* localFile) {
    bool started = false;
    Guarded("WishDownloads/StartDownload", [&] {
        if (!hit.User) return;
        const QString folder = SaveFolder();
        // Nothing starts without a user on the hit or when the save folder cannot be created.
        if (!QDir().mkpath(folder)) return;
        // A file of that name but another size is some other song: it is never continued. A
        // name that is no song, or a hidden one, never comes from a wish.
        const TDownloadSource source = DownloadSourceOf(hit);
        const QString local = m_downloads.TargetIn(folder, source);
        // An empty target means TargetIn refused every name, and no download is made.
        if (local.isEmpty()) return;
        // *localFile is written only when Download returned a download.
        started = m_downloads.Download(source, local) != nullptr;
        if (started && localFile) *localFile = local;
    });
    return started;
}
