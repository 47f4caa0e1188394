#pragma once
// The check of a completed download: its MPEG frames are walked on a worker thread, so a large
// song never holds up the window or the queue, and the verdict comes back as a queued call.
// A song whose frame chain breaks early, or whose bit rate is not the one its peer listed, gets
// a Downloads row text that says so; a song that passes keeps "Done".
#include "library/FrameCheck.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// What a check means for the row and the console.
struct TDownloadVerdict {
    // The "Transfer Rate" text: "Done", "Done, damaged at 63 %" or
    // "Done, 128 kb/s, listed as 320" (English; the view translates it).
    QString RowText;
    // The console's word for it: "ok", "damaged 63", "bitrate 128 320", or "unchecked" for a
    // file the check cannot judge (unreadable, free format, no MPEG audio at all).
    QString Field;
};

// The verdict on a checked file listed at listedKbps (0: not known). A break of the chain comes
// before a wrong bit rate; a variable-rate file is judged by its chain alone.
TDownloadVerdict JudgeDownload(const TFrameCheckResult& result, int listedKbps);

class TDownloadCheck : public QObject {
    Q_OBJECT
public:
    explicit TDownloadCheck(QObject* parent = nullptr);
    // Cancels the checks not yet done and waits for the worker.
    ~TDownloadCheck() override;

    // Queues the check of a completed file. Checked follows, on this object's thread, once for
    // every call, in the order of the calls. Throws when no worker thread can be started.
    void Check(quint64 id, const QString& path, int listedKbps);
    // Checks asked for whose Checked has not come yet.
    int Pending() const { return m_pending; }

signals:
    void Checked(quint64 id, const QString& path, const TDownloadVerdict& verdict,
                 const TFrameCheckResult& result);

private:
    struct Job {
        quint64 Id = 0;
        QString Path;
        int ListedKbps = 0;
    };
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::atomic_bool m_stop{false};
    std::thread m_thread;
    int m_pending = 0;
};
