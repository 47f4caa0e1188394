#include "library/LibraryService.h"

#include "base/ErrorLog.h"

#include <QMetaObject>
#include <QThread>

#include <atomic>

// One scan: everything in here but stop belongs to the worker until its thread has ended.
struct LibraryService::Job {
    QString Folder;
    std::unique_ptr<TLocalSongs> Songs;
    std::atomic<bool> Stop{false};
    bool Completed = false;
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
    m_thread->wait();
    m_thread.reset();
    m_job.reset();
    m_announced = false;
}

void LibraryService::Start(const Request& request) {
    auto job = std::make_shared<Job>();
    job->Folder = request.Folder;
    job->Songs = std::make_unique<TLocalSongs>(request.Folder);
    m_job = job;
    m_thread.reset(QThread::create([this, job] {
        TScanControl control;
        control.Stop = &job->Stop;
        // Progress is told on the service's thread, and only while this scan is the running one.
        control.Progress = [this, job](qint64 filesSeen) {
            QMetaObject::invokeMethod(
                this,
                [this, job, filesSeen] {
                    if (m_job == job) emit ScanProgress(filesSeen);
                },
                Qt::QueuedConnection);
        };
        try {
            job->Completed = job->Songs->Scan(control);
            // The first search after the swap finds the index ready.
            if (job->Completed) job->Songs->Songs.PrepareSearch();
        } catch (...) {
            job->Completed = false;
            LogError(QStringLiteral("LocalDB/Scan"));
        }
    }));
    m_thread->setObjectName(QStringLiteral("Scan"));
    // Emitted on the worker's thread, handled on this one.
    connect(m_thread.get(), &QThread::finished, this, [this, job] { WorkerDone(job); });
    m_thread->start();
    if (!m_announced) {
        m_announced = true;
        emit ScanStarted();
    }
}

void LibraryService::WorkerDone(const std::shared_ptr<Job>& job) {
    // A job stopped by Stop was waited for there already.
    if (job != m_job) return;
    m_thread->wait();
    m_thread.reset();
    m_job.reset();
    const bool superseded = job->Stop.load() && m_pending;
    if (!superseded) {
        if (job->Completed) {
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
