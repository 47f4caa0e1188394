#pragma once
// The song database this user shares, and the scans that build it.
//
// A scan runs on a worker thread over a new TLocalSongs of its own: the walk, the MP3 headers,
// the search index and the writing of SharedDB.dat and SharedDB.zip are all the worker's, and it
// touches nothing else. When it is done, the finished database replaces the current one in one
// step on the service's thread (SongsReplaced), so searches are only ever answered from a
// complete database: the one before, or none until the first scan has finished.
//
// One scan runs at a time. A scan asked for while one runs follows it (the last request wins);
// one of another folder also stops the running one, whose songs are no longer to be shared.
//
// Once a scan has finished, every folder under the shared folder is watched. Changes are
// gathered until the folder has been quiet for a while; then an update reads only the folders
// that changed again (the others are replayed from the scan's record), writes the same files a
// full scan would and swaps the database in the same one step. A file still being written is
// left out until it has stopped changing. When the system will not watch every folder, the
// whole folder is read again now and then instead.
#include "library/LocalSongs.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

class TFolderWatcher;
class TIniFile;
class UserInterface;

struct LibrarySettings {
    // Changes under the shared folder are taken in as they happen, without a rescan.
    bool WatchSharedFolder = true;
    // How long the folder must have been quiet before its changes are read.
    int QuietMs = 5000;
    // How often the whole folder is read again when the system cannot watch every folder.
    int FallbackRescanMs = 10 * 60 * 1000;

    // Section Options: WatchSharedFolder (1), WatchQuietTime (milliseconds).
    static LibrarySettings Read(const TIniFile& ini);
};

class LibraryService : public QObject {
    Q_OBJECT
public:
    explicit LibraryService(QObject* parent = nullptr);
    explicit LibraryService(const LibrarySettings& settings, QObject* parent = nullptr);
    // Stops a running scan and waits for its worker (see Stop).
    ~LibraryService() override;

    // Scans folder (native) into a new database whose search answers start with nick. A current
    // database of another folder is withdrawn at once (SongsReplaced(nullptr)).
    void Scan(const QString& folder, const QByteArray& nick);
    // The shared folder as the login dialog set it: a new folder is scanned (its old songs
    // withdrawn at once, the user told that it takes a while); the same folder keeps its songs
    // and takes the nick only.
    void ShareFolder(const QString& folder, const QByteArray& nick);
    // Whether the database is, or is being scanned to be, of this folder.
    bool Shares(const QString& folder) const;
    // Who is told of a folder that could not be read (once per folder and run); none by default.
    void SetUserInterface(UserInterface* ui) { m_ui = ui; }
    // The nick at the head of the search answers, of the current database and every later one.
    void SetUserName(const QByteArray& nick);
    // Takes the current database away: searches get no answer until the next scan has finished.
    void Withdraw();
    // Drops a queued scan, stops the running one and waits for its worker. A stopped scan keeps
    // nothing and writes nothing; the current database stays.
    void Stop();

    // A scan runs or waits to run (an update of a watched folder is no scan).
    bool Scanning() const { return (m_job && !IsUpdate(*m_job)) || m_pending.has_value(); }
    // Folders watched now, and whether the periodic rescan stands in for the ones that are not.
    int WatchedFolderCount() const { return int(m_watched.size()); }
    bool WatchFallbackActive() const { return m_fallback.isActive(); }
    void SetWatching(bool on);
    void SetSettings(const LibrarySettings& settings);
    // The database that answers searches; null before the first scan has finished.
    const TLocalSongs* Songs() const { return m_current.get(); }
    // Songs (low 16 bits, as the login carries them) and megabytes of the current database.
    int SongCount() const { return m_current ? m_current->GetCount() : 0; }
    int TotalMB() const { return m_current ? m_current->TotalMB : 0; }

signals:
    // A scan began. A scan that takes over from one stopped for another folder begins none.
    void ScanStarted();
    // Files seen so far by the running scan, now and then.
    void ScanProgress(qint64 filesSeen);
    // The database that answers searches was replaced: by a finished scan's, or by none.
    void SongsReplaced(const TLocalSongs* songs);
    // A scan has ended and its database (after SongsReplaced) answers searches; a scan that
    // failed leaves the database before in place. Also sent by an update of a watched folder
    // that changed the database (without ScanStarted).
    void ScanFinished(int songCount, int totalMB);

protected:
    // Watches these folders; returns those that could not be watched, and in *limitReached
    // whether the system's limit was the reason. A seam for tests, which stand in for a system
    // whose watch limit is reached.
    virtual QStringList AddWatches(const QStringList& folders, bool* limitReached);

private:
    // Posted by the worker by name: a call that carries nothing of the worker's across.
    Q_INVOKABLE void TellProgress();
    Q_INVOKABLE void WorkerFinished();

    struct Job;
    static bool IsUpdate(const Job& job);
    void Run(const std::shared_ptr<Job>& job);
    void FolderChanged(const QString& path);
    void StartUpdate();
    void FinishUpdate(Job& job);
    void SyncWatches();
    void StopWatching();
    struct Request {
        QString Folder;
    };
    void Start(const Request& request);
    static QString Normalized(const QString& folder);
    void TellUnreadableFolders();

    std::unique_ptr<TLocalSongs> m_current;
    std::shared_ptr<Job> m_job;
    std::thread m_thread;
    qint64 m_toldSeen = -1;
    std::optional<Request> m_pending;
    QByteArray m_userName;
    UserInterface* m_ui = nullptr;
    // Folders already told as unreadable in this run.
    QSet<QString> m_toldUnreadable;
    // A ScanStarted was emitted whose ScanFinished has not come yet.
    bool m_announced = false;

    LibrarySettings m_settings;
    TFolderWatcher* m_watcher = nullptr;
    // Folder as watched -> its key in the walk record.
    QHash<QString, std::string> m_watched;
    // Folders changed since the last update began, by record key.
    std::unordered_set<std::string> m_dirty;
    QTimer m_quiet;
    QTimer m_fallback;
    bool m_limitLogged = false;
    // The next update reads every folder (the periodic rescan).
    bool m_readAll = false;
    // The quiet time ended while a scan ran: the update follows it.
    bool m_updateWanted = false;
};
