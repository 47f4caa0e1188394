#include "library/LibraryService.h"

#include "base/ErrorLog.h"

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
};

LibraryService::LibraryService(QObject* parent) : QObject(parent) {}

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
    if (m_job) {
        // The running scan's songs would be of a folder no longer shared: it ends early.
        if (m_job->Folder != request.Folder) m_job->Stop.store(true);
        m_pending = request;
        return;
    }
    m_pending.reset();
    Start(request);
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
    if (!m_current) return;
    // Nothing may answer from the database once it is freed: its users hear first.
    std::unique_ptr<TLocalSongs> old = std::move(m_current);
    emit SongsReplaced(nullptr);
}

void LibraryService::Stop() {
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
    m_job = job;
    m_toldSeen = -1;
    m_thread = std::thread([this, job] {
        TScanControl control;
        control.Stop = &job->Stop;
        control.Progress = [this, job](qint64 filesSeen) {
            job->Seen.store(filesSeen);
            if (!job->ProgressPosted.exchange(true))
                QMetaObject::invokeMethod(this, "TellProgress", Qt::QueuedConnection);
        };
        try {
            job->Completed = job->Songs->Scan(control);
            // The first search after the swap finds the index ready.
            if (job->Completed) job->Songs->Songs.PrepareSearch();
        } catch (...) {
            job->Completed = false;
            LogError(QStringLiteral("LocalDB/Scan"));
        }
        job->Finished.store(true);
        QMetaObject::invokeMethod(this, "WorkerFinished", Qt::QueuedConnection);
    });
    if (!m_announced) {
        m_announced = true;
        emit ScanStarted();
    }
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
    if (!superseded) {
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
        emit ScanFinished(SongCount(), TotalMB());
    }
    // A handler above may have started the next scan already.
    if (m_pending && !m_job) {
        const Request next = *m_pending;
        m_pending.reset();
        Start(next);
    }
}
