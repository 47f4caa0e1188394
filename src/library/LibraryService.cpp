#include "library/LibraryService.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/UserInterface.h"
#include "library/FolderWatcher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <atomic>

// One scan: everything in here but stop belongs to the worker until its thread has ended.
struct LibraryService::Job {
    QString Folder;
    std::unique_ptr<TLocalSongs> Songs;
    std::atomic<bool> Stop{false};
    bool Completed = false;
    // Files seen so far, and whether a TellProgress is on its way to read it.
    std::atomic<qint64> Seen{0};
    std::atomic<bool> ProgressPosted{false};
    std::atomic<bool> Finished{false};
    // An update of a watched folder: what it replays from and reads again, and the lines of
    // the database it would replace.
    bool Update = false;
    TScanControl Control;
    QByteArray Before;
    bool Changed = false;
};

LibrarySettings LibrarySettings::Read(const TIniFile& ini) {
    LibrarySettings s;
    s.WatchSharedFolder = ini.ReadBool("Options", "WatchSharedFolder", s.WatchSharedFolder);
    const int quiet = ini.ReadInteger("Options", "WatchQuietTime", s.QuietMs);
    if (quiet > 0) s.QuietMs = quiet;
    return s;
}

LibraryService::LibraryService(QObject* parent) : LibraryService(LibrarySettings(), parent) {}

LibraryService::LibraryService(const LibrarySettings& settings, QObject* parent)
    : QObject(parent), m_settings(settings) {
    m_quiet.setSingleShot(true);
    // Never early, as a coarse timer may be: the update takes files changed within the quiet
    // time for files still being written, and those the folder's last change left would wait
    // for the next update.
    m_quiet.setTimerType(Qt::PreciseTimer);
    m_quiet.setInterval(qMax(0, m_settings.QuietMs));
    connect(&m_quiet, &QTimer::timeout, this, &LibraryService::StartUpdate);
    m_fallback.setInterval(qMax(1, m_settings.FallbackRescanMs));
    connect(&m_fallback, &QTimer::timeout, this, [this] {
        m_readAll = true;
        StartUpdate();
    });
    // Told before anyone else hears of the finished scan.
    connect(this, &LibraryService::ScanFinished, this, &LibraryService::TellUnreadableFolders);
}

bool LibraryService::IsUpdate(const Job& job) {
    return job.Update;
}

LibraryService::~LibraryService() {
    Stop();
}

QString LibraryService::Normalized(const QString& folder) {
    // As the database keeps it: with one trailing separator.
    return folder.isEmpty() || folder.endsWith('/') ? folder : folder + '/';
}

void LibraryService::Scan(const QString& folder, const QByteArray& nick) {
    const Request request{Normalized(folder)};
    m_userName = nick;
    if (m_current && m_current->SharedFolder != request.Folder) Withdraw();
    // A full scan takes in every change an update would.
    m_dirty.clear();
    m_quiet.stop();
    m_updateWanted = false;
    if (m_job) {
        // The running scan's songs would be of a folder no longer shared: it ends early.
        if (m_job->Folder != request.Folder || m_job->Update) m_job->Stop.store(true);
        m_pending = request;
        return;
    }
    m_pending.reset();
    Start(request);
}

void LibraryService::ShareFolder(const QString& folder, const QByteArray& nick) {
    if (Shares(folder)) {
        // Same folder: the songs stay, only the nick of the search answers may have changed.
        SetUserName(nick);
        return;
    }
    // The songs of the folder no longer shared are not offered while the new one is scanned.
    Withdraw();
    if (m_ui)
        m_ui->ShowMessage("Quaver will now scan the shared folder for MP3 files and build a "
                          "database. This may take several minutes. Please be patient.");
    Scan(folder, nick);
}

void LibraryService::TellUnreadableFolders() {
    if (!m_current || !m_ui) return;
    const TLocalSongs& songs = *m_current;
    QString folder, text;
    if (!songs.RootError.isEmpty()) {
        folder = songs.SharedFolder;
        // Only songs that are there stay shared: a first scan of a missing folder kept none.
        text = songs.GetCount() > 0
                   ? QStringLiteral("The shared folder %1 could not be read (%2). The songs of "
                                    "its last scan stay shared until it can be read again.")
                         .arg(folder, songs.RootError)
                   : QStringLiteral("The shared folder %1 could not be read (%2). No songs are "
                                    "shared until it can be read.")
                         .arg(folder, songs.RootError);
    } else if (!songs.UnreadableFolders.isEmpty()) {
        folder = songs.UnreadableFolders.first();
        text = QStringLiteral("%1 folder(s) in the shared folder could not be read, the first "
                              "%2; their songs are not shared. The error log lists each one.")
                   .arg(songs.UnreadableFolderCount)
                   .arg(folder);
    }
    // Once per folder and run: a rescan of the same trouble is not told again.
    if (folder.isEmpty() || m_toldUnreadable.contains(folder)) return;
    m_toldUnreadable.insert(folder);
    m_ui->ShowMessage(text);
}

bool LibraryService::Shares(const QString& folder) const {
    const QString wanted = Normalized(folder);
    if (m_pending) return m_pending->Folder == wanted;
    if (m_job) return m_job->Folder == wanted;
    return m_current && m_current->SharedFolder == wanted;
}

void LibraryService::SetUserName(const QByteArray& nick) {
    m_userName = nick;
    if (m_current) m_current->UserName = nick;
}

void LibraryService::Withdraw() {
    StopWatching();
    if (m_job && m_job->Update) m_job->Stop.store(true);
    if (!m_current) return;
    // Nothing may answer from the database once it is freed: its users hear first.
    std::unique_ptr<TLocalSongs> old = std::move(m_current);
    emit SongsReplaced(nullptr);
}

void LibraryService::Stop() {
    m_quiet.stop();
    m_fallback.stop();
    m_updateWanted = false;
    m_pending.reset();
    if (!m_job) return;
    m_job->Stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    m_job.reset();
    m_announced = false;
}

void LibraryService::Start(const Request& request) {
    auto job = std::make_shared<Job>();
    job->Folder = request.Folder;
    job->Songs = std::make_unique<TLocalSongs>(request.Folder);
    // A rescan of the same folder deflates only what changed in the archive.
    if (m_current && m_current->SharedFolder == request.Folder && m_current->WalkRecord)
        job->Control.Zip = m_current->WalkRecord->Zip;
    Run(job);
    if (!m_announced) {
        m_announced = true;
        emit ScanStarted();
    }
}

void LibraryService::Run(const std::shared_ptr<Job>& job) {
    m_job = job;
    m_toldSeen = -1;
    m_thread = std::thread([this, job] {
        TScanControl& control = job->Control;
        control.Stop = &job->Stop;
        // An update is quiet: it tells only its end, and only when something changed.
        if (!job->Update) {
            // The job holds this function: a share of the job in it would keep both alive.
            Job* const j = job.get();
            control.Progress = [this, j](qint64 filesSeen) {
                j->Seen.store(filesSeen);
                if (!j->ProgressPosted.exchange(true))
                    QMetaObject::invokeMethod(this, "TellProgress", Qt::QueuedConnection);
            };
        }
        try {
            job->Completed = job->Songs->Scan(control);
            job->Changed = !job->Update || job->Songs->Songs.FileBytes() != job->Before;
            // The first search after the swap finds the index ready.
            if (job->Completed && job->Changed) job->Songs->Songs.PrepareSearch();
        } catch (...) {
            job->Completed = false;
            LogError(QStringLiteral("LocalDB/Scan"));
        }
        job->Finished.store(true);
        QMetaObject::invokeMethod(this, "WorkerFinished", Qt::QueuedConnection);
    });
}

void LibraryService::TellProgress() {
    // A call of a scan stopped since finds the next one, or none: it tells that one's count.
    if (!m_job) return;
    m_job->ProgressPosted.store(false);
    const qint64 seen = m_job->Seen.load();
    if (seen == m_toldSeen) return;
    m_toldSeen = seen;
    emit ScanProgress(seen);
}

void LibraryService::WorkerFinished() {
    // A call of a scan that Stop waited for already finds another one running, or none.
    if (!m_job || !m_job->Finished.load()) return;
    m_thread.join();
    const std::shared_ptr<Job> job = std::move(m_job);
    const bool superseded = job->Stop.load() && m_pending;
    if (job->Update) {
        FinishUpdate(*job);
    } else if (!superseded) {
        if (job->Completed) {
            if (job->Seen.load() != m_toldSeen) emit ScanProgress(job->Seen.load());
            job->Songs->UserName = m_userName;
            // The one step: the new database answers from here on, the old one goes after its
            // users were pointed away from it.
            std::unique_ptr<TLocalSongs> old = std::move(m_current);
            m_current = std::move(job->Songs);
            emit SongsReplaced(m_current.get());
        }
        m_announced = false;
        // Watched from now on; a handler of ScanFinished may have started another scan.
        if (job->Completed && !m_job && !m_pending) SyncWatches();
        emit ScanFinished(SongCount(), TotalMB());
    }
    // A handler above may have started the next scan already.
    if (m_pending && !m_job) {
        const Request next = *m_pending;
        m_pending.reset();
        Start(next);
    } else if (m_updateWanted && !m_job) {
        m_updateWanted = false;
        StartUpdate();
    }
}

// ---------------------------------------------------------------------------------------------
// The watched folder

void LibraryService::SetWatching(bool on) {
    if (m_settings.WatchSharedFolder == on) return;
    m_settings.WatchSharedFolder = on;
    if (!on)
        StopWatching();
    else if (!Scanning())
        SyncWatches();
}

void LibraryService::SetSettings(const LibrarySettings& settings) {
    m_quiet.setInterval(qMax(0, settings.QuietMs));
    m_fallback.setInterval(qMax(1, settings.FallbackRescanMs));
    m_settings.QuietMs = settings.QuietMs;
    m_settings.FallbackRescanMs = settings.FallbackRescanMs;
    SetWatching(settings.WatchSharedFolder);
}

QStringList LibraryService::AddWatches(const QStringList& folders, bool* limitReached) {
    return m_watcher->AddFolders(folders, limitReached);
}

void LibraryService::StopWatching() {
    if (m_watcher && !m_watched.isEmpty()) m_watcher->RemoveFolders(m_watched.keys());
    m_watched.clear();
    m_dirty.clear();
    m_quiet.stop();
    m_fallback.stop();
    m_readAll = false;
    m_updateWanted = false;
}

void LibraryService::SyncWatches() {
    if (!m_settings.WatchSharedFolder || !m_current || !m_current->WalkRecord) return;
    if (!m_watcher) {
        m_watcher = new TFolderWatcher(this);
        connect(m_watcher, &TFolderWatcher::FolderChanged, this, &LibraryService::FolderChanged);
        // Changes the system could not queue: every folder is read at the next update.
        connect(m_watcher, &TFolderWatcher::ChangesLost, this, [this] {
            m_readAll = true;
            m_quiet.start();
        });
    }
    // Watches that ended by themselves (a folder removed or moved) are made anew where wanted.
    if (!m_fallback.isActive()) {
        for (auto it = m_watched.begin(); it != m_watched.end();)
            it = m_watcher->IsWatching(it.key()) ? std::next(it) : m_watched.erase(it);
    }
    // Every folder the walk went into, under the name it was reached by.
    QHash<QString, std::string> wanted;
    wanted.reserve(m_current->WalkRecord->FolderCount());
    m_current->WalkRecord->ForEachFolder([&](const std::string& key, const TFolderRecord&) {
        QString path = m_current->SharedFolder + QFile::decodeName(QByteArray::fromStdString(key));
        if (path.size() > 1) path.chop(1);
        wanted.insert(path, key);
    });
    QStringList gone;
    for (auto it = m_watched.cbegin(); it != m_watched.cend(); ++it)
        if (!wanted.contains(it.key())) gone << it.key();
    if (!gone.isEmpty()) m_watcher->RemoveFolders(gone);
    for (const QString& path : gone)
        m_watched.remove(path);
    // Once the system has said no, the periodic rescan covers the rest: no more asking.
    if (m_fallback.isActive()) return;
    QStringList added;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        if (!m_watched.contains(it.key())) added << it.key();
    if (added.isEmpty()) return;
    bool limited = false;
    const QStringList failed = AddWatches(added, &limited);
    for (const QString& path : added)
        if (!failed.contains(path)) m_watched.insert(path, wanted.value(path));
    if (!limited) return;
    if (!m_limitLogged)
        LogError(QStringLiteral("LocalDB/Watch: the system's limit of watched folders is "
                                "reached; the shared folder is read again every %1 s instead")
                     .arg(m_settings.FallbackRescanMs / 1000));
    m_limitLogged = true;
    m_fallback.start();
}

void LibraryService::FolderChanged(const QString& path) {
    const auto it = m_watched.constFind(path);
    if (it == m_watched.cend()) return;
    m_dirty.insert(*it);
    // Gathered until the folder has been quiet for a while.
    m_quiet.start();
}

void LibraryService::StartUpdate() {
    if (!m_current || !m_settings.WatchSharedFolder) return;
    if (m_job || m_pending) {
        m_updateWanted = true;
        return;
    }
    if (m_dirty.empty() && !m_readAll) return;
    auto job = std::make_shared<Job>();
    job->Update = true;
    job->Folder = m_current->SharedFolder;
    job->Songs = std::make_unique<TLocalSongs>(m_current->SharedFolder, m_current->DBFileName);
    job->Before = m_current->Songs.FileBytes();
    TScanControl& control = job->Control;
    if (!m_readAll) control.Basis = m_current->WalkRecord;
    control.Dirty = std::move(m_dirty);
    m_dirty.clear();
    m_readAll = false;
    control.SettledBefore =
        (QDateTime::currentMSecsSinceEpoch() - qMax(0, m_settings.QuietMs)) * qint64(1000000);
    control.Unsettled = m_current->Unsettled;
    Run(job);
}

void LibraryService::FinishUpdate(Job& job) {
    // An update of songs withdrawn since, or stopped for a scan, keeps nothing.
    if (!job.Completed || job.Stop.load() || !m_current || m_current->SharedFolder != job.Folder)
        return;
    std::unique_ptr<TLocalSongs>& songs = job.Songs;
    // Files still being written are looked at again once the folder has been quiet again.
    if (!songs->UnsettledFolders.empty()) {
        m_dirty.insert(songs->UnsettledFolders.begin(), songs->UnsettledFolders.end());
        m_quiet.start();
    }
    if (job.Changed) {
        songs->UserName = m_userName;
        std::unique_ptr<TLocalSongs> old = std::move(m_current);
        m_current = std::move(songs);
        emit SongsReplaced(m_current.get());
    } else {
        m_current->WalkRecord = songs->WalkRecord;
        m_current->Unsettled = std::move(songs->Unsettled);
        m_current->UnsettledFolders = std::move(songs->UnsettledFolders);
    }
    SyncWatches();
    if (job.Changed) emit ScanFinished(SongCount(), TotalMB());
}
