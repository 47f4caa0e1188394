#pragma once
// The upload server: serves other users' song and file-list requests, one request per
// connection, and keeps the bookkeeping of the song uploads in progress (the per-peer limit, the
// Uploads rows refreshed every second, the sweep of uploads that stopped moving, and disposal of
// finished connections from a posted call, never inside their own handlers).
#include "net/WSocketServer.h"
#include "transfer/TransferListModel.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

class TRateLimiter;
class TTcpServer;

// The Uploads view's rows. An upload's row stays after it has ended (sent, stopped, refused,
// closed or stalled) until it is cleared, marked as ended so that a view can grey it.
class TUploadListModel : public TTransferListModel {
    Q_OBJECT
public:
    // data() of any cell under this role: true for a row whose upload has ended.
    static constexpr int EndedRole = Qt::UserRole + 1;

    using TTransferListModel::TTransferListModel;
    void SetEnded(quint64 id);
    bool IsEnded(quint64 id) const { return m_ended.contains(id); }
    bool IsEndedAt(int row) const { return IsEnded(IdAt(row)); }
    // Removes every ended row.
    void RemoveEnded();

protected:
    QVariant CellData(int row, int column, int role) const override;

private:
    QSet<quint64> m_ended;
};

// Moving-window speed meter: the average number of bytes moved per tick over the last Window
// ticks (fewer while young).
class TTransferSpeed {
public:
    explicit TTransferSpeed(int window = 10) : Window(window) {}
    void AddSample(qint64 bytes);
    qint64 Speed() const { return m_speed; }
    int SampleCount() const { return int(m_samples.size()); }

    const int Window;

private:
    std::deque<qint64> m_samples; // oldest first, at most Window + 1
    qint64 m_speed = 0;
};

// One accepted connection of the upload server.
class TTcpSrvClient : public TWSocketClient {
    Q_OBJECT
public:
    enum TState { Waiting, Closing, Refused, Sending, Finished };

    TTcpSrvClient();
    ~TTcpSrvClient() override;

    // BytesDone += count (song uploads).
    void AddBytes(qint64 count) { m_bytesDone += count; }
    // The file position has not moved since the last call; remembers the position.
    bool IsStalled();
    // The one-second refresh of the row.
    void OnUpdateUploadTimer();
    TState ConnState() const { return m_state; }
    // Where the file being sent stands; -1 when none is open.
    qint64 FilePosition() const { return m_fileStream ? m_fileStream->pos() : -1; }

private:
    friend class TTcpServer;
    // Set by the server as it takes the connection, reads its request and serves the file.
    QByteArray m_request;
    QByteArray m_requestedPath; // the song's path as received
    bool m_isSong = false;
    std::unique_ptr<QFile> m_fileStream;
    QString m_peerAddr;
    qint64 m_fileSize = 0;
    qint64 m_bytesDone = 0;
    std::unique_ptr<TTransferSpeed> m_speed;
    quint64 m_listItem = 0; // row id in the Uploads model, 0 when none
    QTimer* m_updateTimer = nullptr;
    qint64 m_lastPosition = -1;
    QPointer<TTcpServer> m_owner;
    TState m_state = Waiting;
    QTimer m_idleTimer; // closes a connection that waits for a request or sits refused
    bool m_onFinished = false;

public:
    // The peer's address, the song's path as received, the bytes sent (counted from the
    // requested offset) and the file's size.
    const QString& PeerAddr() const { return m_peerAddr; }
    const QByteArray& RequestedPath() const { return m_requestedPath; }
    qint64 BytesDone() const { return m_bytesDone; }
    qint64 FileSize() const { return m_fileSize; }
};

// The song uploads in progress; does not own its entries.
class TTcpSrvClientList {
public:
    void Add(TTcpSrvClient* client);
    void Remove(TTcpSrvClient* client);
    bool Contains(TTcpSrvClient* client) const { return m_items.contains(client); }
    int Count() const { return int(m_items.size()); }
    TTcpSrvClient* Item(int i) const { return m_items.value(i); }
    // Entries whose PeerAddr equals the address.
    int CountSameClient(const QString& address) const;
    // The sweep: every entry whose position has not moved since the last sweep is taken out and
    // handed to onStalled.
    void CheckStalled(const std::function<void(TTcpSrvClient*)>& onStalled);

private:
    QList<TTcpSrvClient*> m_items;
};

class TTcpServer : public QObject {
    Q_OBJECT
public:
    // Column indexes of the Uploads view.
    enum { ColUser, ColPercent, ColRate, ColSize, ColBytesDone, ColFileName };

    explicit TTcpServer(QObject* parent = nullptr);
    // Disposes of every connection still open.
    ~TTcpServer() override;

    // Listens on addr:port (port "0" lets the system choose) and serves fileListName for file-list
    // requests. False (logged as "TTcpServer.Start") when it cannot listen.
    bool Start(const QString& port, const QString& fileListName,
               const QString& addr = QStringLiteral("0.0.0.0"));
    void Stop();
    QString BoundPort() const;

    // The shared folder (native, with or without trailing separator) songs are served from.
    void SetSharedFolder(const QString& folder) { m_sharedFolder = folder; }
    // Asked at each request instead, when set: the folder follows the settings as they change.
    void SetSharedFolderSource(std::function<QString()> source) {
        m_sharedFolderSource = std::move(source);
    }
    QString SharedFolder() const {
        return m_sharedFolderSource ? m_sharedFolderSource() : m_sharedFolder;
    }

    // The uploads one peer may run at once, also told to peers in each acceptance.
    void SetMaxUploadsPerPeer(int count) { m_maxUploadsPerPeer = count; }
    int MaxUploadsPerPeer() const { return m_maxUploadsPerPeer; }
    // The file served for file-list requests, as Start was given it.
    QString FileListName() const { return m_fileListName; }
    // A connection without a request, or refused and silent, is closed after this long; applies
    // to connections accepted afterwards.
    void SetIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms; }
    int IdleTimeoutMs() const { return m_idleTimeoutMs; }
    // Most connections from one address that are not sending data.
    void SetMaxIdlePerAddress(int count) { m_maxIdlePerAddress = count; }
    int MaxIdlePerAddress() const { return m_maxIdlePerAddress; }
    // 1024-byte blocks queued per drain of the send buffer. The peer sees one byte stream, so
    // more blocks per drain change nothing on the wire but let the pump keep up with the network.
    void SetPumpBlocks(int blocks) { m_pumpBlocks = blocks; }
    int PumpBlocks() const { return m_pumpBlocks; }
    static constexpr int BlockSize = 1024;

    // The Uploads view: "User", "%", "Transfer Rate", "Size", "Bytes Done", "File Name". The file
    // name is the requested path with "/" for the wire's backslashes.
    TUploadListModel* Model() const { return m_model; }

    // One row of the Uploads view as the console and the page tell it. State is "sending" while
    // it runs, else how it ended: "done", "stopped", "refused", "closed" or "stalled".
    struct TUploadInfo {
        QString State;
        QString Nick;
        QString Path; // with "/"
        qint64 Done = 0;
        qint64 Size = 0;
        bool Running = false;
    };
    TUploadInfo UploadAt(int row) const;
    bool IsUploadRunning(int row) const { return UploadAt(row).Running; }
    // Stops a running upload: closes its connection, and the same file is refused to the same
    // nick (to the address while the nick is unknown) for the rest of the session. The row
    // stays, saying so. False when the row does not run.
    bool StopUpload(int row);
    void StopUploads(const QList<int>& rows);
    // The running upload of that path (with "/" or the wire's backslashes) to that nick; false
    // when there is none.
    bool StopUpload(const QString& nick, const QString& path);
    // Removes the rows of ended uploads.
    void ClearFinishedUploads();
    // At most this many ended rows are kept; the oldest go first.
    void SetMaxEndedRows(int count) { m_maxEndedRows = qMax(0, count); }
    int MaxEndedRows() const { return m_maxEndedRows; }
    // What song uploads sent this session: bytes put on the wire and files sent to their end.
    struct TUploadTotals {
        qint64 Bytes = 0;
        int Files = 0;
    };
    TUploadTotals Totals() const { return m_totals; }

    // The budget every upload's data is sent under; null for none.
    void SetRateLimiter(TRateLimiter* limiter);
    // The nick of the first user online with this address, "Unknown" when none.
    void SetNickByIP(std::function<QString(const QString& address)> lookup) {
        m_nickByIP = std::move(lookup);
    }
    // "Unknown" while no lookup is set.
    QString Nick(const QString& address) const;

    // The 60-second sweep.
    void CheckStalled();
    // Disposes of every connection on FinishedUploads.
    void WMUploadDone();
    // Connections accepted and not yet disposed of.
    int ConnectionCount() const;

signals:
    // state: "sending", "done", "stalled", "closed", and "stopped" (by StopUpload) or "refused"
    // (a listed song that was refused). The path has "/" for the wire's backslashes.
    void UploadChanged(const QString& state, const QString& nick, const QString& remotePath,
                       qint64 bytesDone, qint64 size);
    // From WMUploadDone, as it starts and as it ends: the connections disposed of so far and
    // those on FinishedUploads (waiting, then left over).
    void UploadCountsChanged(int destroyed, int finished);
    // Posts the upload-done message; with nothing connected a queued call of WMUploadDone.
    void PostUploadDone();
    // The session's totals may have changed: a song upload ended.
    void TotalsChanged();

private:
    friend class TTcpSrvClient;
    void ClientConnect(TWSocketClient* client);
    void ClientDataAvailable(TTcpSrvClient* client);
    void ProcessData(TTcpSrvClient* client);
    void ClientDataSent(TTcpSrvClient* client);
    void ClientDisconnect(TTcpSrvClient* client);
    void IdleTimeout(TTcpSrvClient* client);
    void Refuse(TTcpSrvClient* client);
    // Refuses a song that is shared, leaving an ended row that says why.
    void RefuseListed(TTcpSrvClient* client, const QString& why);
    void CreateRow(TTcpSrvClient* client, qint64 offset);
    // Marks the upload's row as ended with its state word and text, and lets go of it.
    void EndRow(TTcpSrvClient* client, const QString& state, const QString& text);
    // Sends the next blocks the budget allows, or waits for the budget.
    void Pump(TTcpSrvClient* client);
    bool IsBlocked(const QString& address, const QByteArray& wirePath) const;
    void Stop(TTcpSrvClient* client);
    void TrimEnded();
    void HandOver(TTcpSrvClient* client, const char* event);
    void Post();
    // Takes a connection off the song uploads and the finished ones.
    void Forget(TTcpSrvClient* client);
    void Dispose(TTcpSrvClient* client);

    int m_maxUploadsPerPeer = 3;
    QString m_fileListName;
    int m_idleTimeoutMs = 60000;
    int m_maxIdlePerAddress = 20;
    int m_pumpBlocks = 64;
    TTcpSrvClientList m_activeUploads;
    QList<TTcpSrvClient*> m_finishedUploads;
    int m_uploadsDestroyed = 0;
    std::function<QString()> m_sharedFolderSource;
    std::function<QString(const QString& address)> m_nickByIP;
    TWSocketServer* m_listen = nullptr;
    TUploadListModel* m_model = nullptr;
    // What a row of the Uploads view stands for, by row id.
    struct TRowInfo {
        QString State; // "sending" while Client runs it
        QString PeerAddr;
        QByteArray WirePath;
        QPointer<TTcpSrvClient> Client;
    };
    QHash<quint64, TRowInfo> m_rows;
    // (nick, or address while the nick is unknown) and wire path of the uploads stopped by the
    // user; refused for the rest of the session.
    QSet<QPair<QString, QByteArray>> m_blocked;
    TUploadTotals m_totals;
    int m_maxEndedRows = 1000;
    QPointer<TRateLimiter> m_limiter;
    QString m_sharedFolder;
    QList<QPointer<TTcpSrvClient>> m_clients;

public:
    // The song uploads in progress, the connections ended and waiting to be disposed of, and how
    // many were disposed of so far.
    const TTcpSrvClientList& ActiveUploads() const { return m_activeUploads; }
    const QList<TTcpSrvClient*>& FinishedUploads() const { return m_finishedUploads; }
    int UploadsDestroyed() const { return m_uploadsDestroyed; }
};

// The percentage text of the transfer rows: "NN %", "0 %" when the total is 0.
QString PercentText(qint64 done, qint64 total);
// bytes per second as "N.NN kb/s" (kb = 1024 bytes).
QString RateText(double bytesPerSecond);
// A wire path as shown: decoded, with "/" for each backslash.
QString DisplayPath(const QByteArray& wirePath);
