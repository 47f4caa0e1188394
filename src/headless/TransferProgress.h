#pragma once
// Live progress of the transfers, for the web remote's event sockets. The console tells a
// download or upload only when its state changes; a browser's progress bars want the rows of the
// Downloads and Uploads lists as they move. A row that changed is told at most once per interval,
// as a line in the console's form:
//   progress<TAB>local path<TAB>size<TAB>percent<TAB>speed<TAB>transfer rate<TAB>time left
//   uploadprogress<TAB>nick<TAB>remote path<TAB>bytes done<TAB>size<TAB>percent<TAB>rate
// Only rows under way are told: a download's other states come as its "download" lines, an
// upload's end as its "upload" line.
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

class TTransferListModel;

class TTransferProgress : public QObject {
    Q_OBJECT
public:
    using Sink = std::function<void(const QStringList& fields)>;

    explicit TTransferProgress(Sink sink, int intervalMs = 500, QObject* parent = nullptr);

    // The Downloads and Uploads lists to watch (null: none); they are made at start-up.
    void Watch(TTransferListModel* downloads, TTransferListModel* uploads);
    // Tells the changed rows now (the interval's timer calls it).
    void Flush();

private:
    void Changed(TTransferListModel* model, QSet<quint64>& rows, int first, int last);

    Sink m_sink;
    QTimer m_timer;
    TTransferListModel* m_downloads = nullptr;
    TTransferListModel* m_uploads = nullptr;
    QSet<quint64> m_changedDownloads;
    QSet<quint64> m_changedUploads;
};
