/*
 * Collects the ids of rows that changed in the watched download and upload lists and hands them to
 * the sink once per timer interval. Each row still listed and under way is told as a progress or
 * uploadprogress field list. Watch connects each model's dataChanged to Changed, which records ids
 * and starts the single-shot timer only when it is idle. A burst of changes within one interval
 * therefore yields one line per row, told by Flush.
 */
#include "headless/TransferProgress.h"

#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

namespace {

// A receiving download's Transfer Rate is a rate ("12.34 kb/s"); every other state's text says
// something else ("Connecting...", "Waiting for ...", "Done", "Aborted: ...").
bool Receiving(const QString& rate) {
    return rate.endsWith(QLatin1String(" kb/s"));
}

} // namespace

TTransferProgress::TTransferProgress(Sink sink, int intervalMs, QObject* parent)
    : QObject(parent), m_sink(std::move(sink)) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &TTransferProgress::Flush);
}

void TTransferProgress::Watch(TTransferListModel* downloads, TTransferListModel* uploads) {
    const auto watch = [this](TTransferListModel* model, TTransferListModel*& watched,
                              QSet<quint64>& rows) {
        // A null model or the one already watched adds no second connection; the lambda compares
        // against the watched pointer, so a list replaced by a later Watch stops reporting.
        if (!model || model == watched) return;
        watched = model;
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this, model, &watched, &rows](const QModelIndex& from, const QModelIndex& to) {
                    if (model == watched) Changed(model, rows, from.row(), to.row());
                });
    };
    watch(downloads, m_downloads, m_changedDownloads);
    watch(uploads, m_uploads, m_changedUploads);
}

void TTransferProgress::Changed(TTransferListModel* model, QSet<quint64>& rows, int first,
                                int last) {
    // Ids rather than row numbers are kept, since rows may move before the timer fires; the bounds
    // clamp a change range to the rows that exist now.
    for (int row = qMax(0, first); row <= last && row < model->Count(); ++row)
        rows.insert(model->IdAt(row));
    if (!m_timer.isActive()) m_timer.start();
}

void TTransferProgress::Flush() {
    // A direct call also ends the pending interval, so the next change starts a fresh one.
    m_timer.stop();
    // Taken out by exchange, so changes reported while the sink runs land in empty sets for the
    // next interval.
    const QSet<quint64> downloads = std::exchange(m_changedDownloads, {});
    const QSet<quint64> uploads = std::exchange(m_changedUploads, {});
    if (m_downloads) {
        for (const quint64 id : downloads) {
            const int at = m_downloads->IndexOf(id);
            if (at < 0) continue;
            const QStringList row = m_downloads->RowAt(at);
            // Only a rate text ending in " kb/s" marks a download under way; "Connecting..." or
            // "Done" is skipped.
            if (!Receiving(row.value(TTcpDownload::ColRate))) continue;
            m_sink({"progress", row.value(TTcpDownload::ColFile),
                    row.value(TTcpDownload::ColSize).trimmed(), row.value(TTcpDownload::ColPercent),
                    row.value(TTcpDownload::ColSpeed), row.value(TTcpDownload::ColRate),
                    row.value(TTcpDownload::ColTimeLeft)});
        }
    }
    if (m_uploads) {
        // Null when the uploads list is another model type; then no row is skipped as ended.
        const auto* listed = qobject_cast<const TUploadListModel*>(m_uploads);
        for (const quint64 id : uploads) {
            const int at = m_uploads->IndexOf(id);
            if (at < 0) continue;
            // An ended upload is told by its "upload" line; its row only keeps its last figures.
            if (listed && listed->IsEnded(id)) continue;
            const QStringList row = m_uploads->RowAt(at);
            m_sink({"uploadprogress", row.value(TTcpServer::ColUser),
                    row.value(TTcpServer::ColFileName), row.value(TTcpServer::ColBytesDone),
                    row.value(TTcpServer::ColSize), row.value(TTcpServer::ColPercent),
                    row.value(TTcpServer::ColRate)});
        }
    }
}
