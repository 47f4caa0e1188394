#include "transfer/DownloadCheck.h"

TDownloadVerdict JudgeDownload(const TFrameCheckResult& r, int listedKbps) {
    if (!r.Readable || r.FreeFormat || r.NotAudio()) return {"Done", "unchecked"};
    if (r.Damaged()) {
        const QString at = QString::number(r.DamagePercent());
        return {"Done, damaged at " + at + " %", "damaged " + at};
    }
    const int found = r.ConstantBitrate();
    if (listedKbps > 0 && found > 0 && found != listedKbps) {
        const QString f = QString::number(found), l = QString::number(listedKbps);
        return {"Done, " + f + " kb/s, listed as " + l, "bitrate " + f + " " + l};
    }
    return {"Done", "ok"};
}

TDownloadCheck::TDownloadCheck(QObject* parent) : QObject(parent) {}

TDownloadCheck::~TDownloadCheck() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    // Verdicts posted meanwhile are dropped with this object.
    if (m_thread.joinable()) m_thread.join();
}

void TDownloadCheck::Check(quint64 id, const QString& path, int listedKbps) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({id, path, listedKbps});
        // One worker for every check, started with the first: checks of songs that complete
        // together go one after the other rather than compete for the disk.
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Work(); });
            } catch (...) {
                m_jobs.pop_back();
                throw;
            }
        }
    }
    ++m_pending;
    m_wake.notify_one();
}

void TDownloadCheck::Work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop) return;
            job = m_jobs.front();
            m_jobs.pop_front();
        }
        TFrameCheckResult result;
        try {
            result = CheckFrameFile(job.Path, &m_stop);
        } catch (...) {
            // Memory for the window, most likely; the song is then left unjudged.
            result = TFrameCheckResult();
            result.Readable = false;
        }
        if (m_stop) return;
        const TDownloadVerdict verdict = JudgeDownload(result, job.ListedKbps);
        QMetaObject::invokeMethod(
            this,
            [this, job, verdict, result] {
                --m_pending;
                emit Checked(job.Id, job.Path, verdict, result);
            },
            Qt::QueuedConnection);
    }
}
