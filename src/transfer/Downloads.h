#pragma once
// Song downloads: each is a TTcpDownload with a row in the Downloads view. It starts at once or
// waits in a queue, limited by a global number of simultaneous downloads and by the per-peer
// number the peer announces in its answer. The bytes go to a partial file beside the target
// (DownloadTarget.h), which takes the target's name only once the song is whole, so that a scan
// of the shared folder never offers half a song. Every peer download that is neither done nor
// aborted has a line in Resumes.dat from the moment it is asked for, so that quitting or a crash
// loses no row; at start the lines come back as "Resume Later" rows and continue by themselves
// when their peer is seen online. A connection that ends early or goes silent is retried after
// growing waits while the peer stays online. A row whose download is not running (waiting for a
// retry, kept for later) keeps what is needed to start it again. Ended downloads are disposed of
// from a posted call. A web row's song is a TWebDownload (WebDownload.h): the same row and
// commands, fetched over HTTP.
#include "transfer/TcpClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class TDownloadCheck;
class THttpCli;
class TIniFile;
struct TDownloadVerdict;
class TTransferListModel;
class UserInterface;
class TDownloads;

// The peer a download comes from, as the list of users online knows it.
struct TPeerInfo {
    QString Nick;
    QString IP;
    QString Port;
    int ConnType = 0;
};

// What a download asks for: one file of one peer (a search hit or a line of its file list), or
// the song behind a web row's link.
struct TDownloadSource {
    TPeerInfo User;
    QByteArray FileName; // the file name on the peer
    QByteArray Path;     // the peer's folder, with trailing backslash (wire form)
    QString Size;        // total size as text
    QByteArray Url;      // a web song's link (http/https): fetched over HTTP, User is empty
    int Bitrate = 0;     // kbit/s as listed (search hit, file list, web check); 0 when not known
};

// The source for one song line of a peer's file list, or a resume line's remote path and size.
TDownloadSource SourceFromRemotePath(const TPeerInfo& user, QByteArrayView remotePath,
                                     const QString& size);

class TTcpDownload : public TTcpClient {
    Q_OBJECT
public:
    // The peer's nick comes last, so that the older columns keep their places.
    enum { ColFile, ColSize, ColPercent, ColSpeed, ColRate, ColTimeLeft, ColUser };

    // Creates the partial file when missing and opens it for appending (never through a link);
    // Opened() tells whether that worked. The owner starts, queues, ends and disposes of it.
    TTcpDownload(TDownloads& owner, const TDownloadSource& source, const QString& localFile);
    ~TTcpDownload() override;

    bool Opened() const { return FileStream && FileStream->isOpen(); }
    // Length of the file written to, as it stands.
    qint64 CurrentLength() const;

    // The file the person chose (a web song's may change to a free name once it is whole).
    const QString& LocalFile() const { return m_localFile; }
    // The file the bytes go to: the partial file beside LocalFile.
    const QString& WriteFile() const { return m_writeFile; }
    const QByteArray& RemoteName() const { return m_remoteName; }
    const QByteArray& RemoteDir() const { return m_remoteDir; }
    // Who the song comes from: the peer's nick and address, or a web song's server.
    const QString& Nick() const { return m_nick; }
    const QString& PeerAddr() const { return m_peerAddr; }
    // What the download was made from (the owner starts it again from this).
    const TDownloadSource& Source() const { return m_source; }
    qint64 Size() const { return m_size; }
    // kbit/s the source listed, 0 when not known.
    int ListedBitrate() const { return m_listedBitrate; }
    // The row's id in the owner's model.
    quint64 ListItem() const { return m_listItem; }

protected:
    // writeFile: where the bytes go (opened for appending), LocalFile the name the user chose.
    TTcpDownload(TDownloads& owner, const TDownloadSource& source, const QString& localFile,
                 const QString& writeFile);

    void HeaderReceived() override;
    void Completed() override;
    void SessionClosed(int error) override;
    void Received(qint64 count) override;

    // How the bytes come: the peer's request and connection by default.
    virtual void StartTransfer();
    virtual void CloseTransfer();
    // A completed download's last step: the partial file takes the final name, or a free name
    // beside it when that is taken meanwhile. False when it could not be renamed.
    bool FinishFile();

    // Nothing arrived for the stall time: the connection is given up and retried later.
    void StallTimeout();
    // Ends the download and deletes its file; a reason shows in the row ("Aborted: ...").
    void Abort(const QString& reason = QString());
    // The connection ended before the song was whole: the row says why and a retry is
    // scheduled.
    void Lost(const QString& reason);
    // Whether the owner runs this download now (neither queued nor ended).
    bool Running() const;
    // The owner's rows, this download's among them.
    TTransferListModel* Rows() const;
    // A web song's request is about to go out: the owner's listeners prepare it.
    void PrepareRequest(THttpCli& http);

    QString m_localFile;
    QString m_writeFile;
    QByteArray m_remoteName;
    QByteArray m_remoteDir;
    QString m_nick;
    QString m_peerAddr;
    qint64 m_size = 0;
    int m_listedBitrate = 0;
    quint64 m_listItem = 0;
    bool IsResumeLater = false;
    bool IsAborted = false;
    // Ended to be retried (IsAborted and IsResumeLater are set as well); the row's text.
    bool IsWaiting = false;
    // The peer never answered this try (no connection, or closed before its answer).
    bool Unreached = false;
    QString m_endText;
    TDownloadSource m_source;

private:
    friend class TDownloads;
    // The owner's steps: start now (the owner has put it on its active list), wait in the queue,
    // end and keep for later, and the last step once ended. Done returns the state to
    // report: "done", "resumelater" or "aborted".
    void Begin();
    void Queue();
    void ResumeLater();
    QString Done();
    void OnUpdateInfoTimer();
    void Report(const QString& state);

    TDownloads& m_owner;
    QTimer m_infoTimer;
    QTimer m_stallTimer;
    QElapsedTimer m_startTime;
    qint64 m_lastPosition = 0;
    // Length on disk when this connection began: the rate counts only what came since.
    qint64 m_baseLength = 0;
    bool m_receiving = false;
};

// A list of downloads that does not own its entries.
class TDownloadList {
public:
    void Add(TTcpDownload* d) { m_items.append(d); }
    void Remove(TTcpDownload* d) { m_items.removeAll(d); }
    bool Contains(const TTcpDownload* d) const { return m_items.contains(d); }
    int Count() const { return int(m_items.size()); }
    TTcpDownload* Item(int i) const { return m_items.value(i); }
    void RemoveAt(int i) { m_items.removeAt(i); }
    int CountByAddr(const QString& address) const;
    // The peer limit of the first entry for the address, 1 when none.
    qint64 MaxForAddr(const QString& address) const;
    TTcpDownload* FindByLocalFile(const QString& path) const;

private:
    QList<TTcpDownload*> m_items;
};

// Resumes.dat: one line per download to resume, nick TAB local path TAB remote path TAB size,
// lines ended by CR LF. Read whole before each change, written whole (atomically) after it.
class TResumeList {
public:
    explicit TResumeList(const QString& fileName = QString()) : m_fileName(fileName) {}
    void SetFileName(const QString& fileName) { m_fileName = fileName; }
    QString FileName() const { return m_fileName; }
    bool Add(const QString& nick, const QString& local, const QByteArray& remote,
             const QString& size);
    // One line, or an empty one when a field holds a TAB or a line break.
    static QByteArray Line(const QString& nick, const QString& local, const QByteArray& remote,
                           const QString& size);
    // Replaces the whole file (atomically); an empty list leaves an empty file.
    bool WriteAll(const QList<QByteArray>& lines);
    // Takes every line of this nick out of the file and returns them, split into fields.
    QList<QList<QByteArray>> TakeUser(const QString& nick);
    QList<QByteArray> ReadLines() const;

private:
    QString m_fileName;
};

class TDownloads : public QObject {
    Q_OBJECT
public:
    explicit TDownloads(QObject* parent = nullptr);
    // Ends every download; their rows stay in Resumes.dat and their partial files stay, to be
    // continued at the next start.
    ~TDownloads() override;

    // The person to ask (save dialog); null for nobody.
    void SetUserInterface(UserInterface* ui) { m_ui = ui; }
    UserInterface* Ui() const { return m_ui; }
    // Where SaveDir is kept; null for nowhere.
    void SetSettings(TIniFile* settings) { m_settings = settings; }
    TIniFile* Settings() const { return m_settings; }
    // Downloads running at once; a change holds for the downloads that start next (Post starts
    // those that a higher limit lets in).
    void SetMaxSimDownloads(int count) { m_maxSimDownloads = count; }
    int MaxSimDownloads() const { return m_maxSimDownloads; }
    // Milliseconds without growth before a connection is given up (and retried), and of the row
    // refresh; they apply to downloads made afterwards.
    void SetStallTimeoutMs(int ms) { m_stallTimeoutMs = ms; }
    int StallTimeoutMs() const { return m_stallTimeoutMs; }
    void SetInfoIntervalMs(int ms) { m_infoIntervalMs = ms; }
    int InfoIntervalMs() const { return m_infoIntervalMs; }
    // The first wait before a lost connection is tried again; each further wait doubles, up to
    // MaxRetryFactor times the first.
    static constexpr int MaxRetryFactor = 20;
    void SetRetryBaseMs(int ms) { m_retryBaseMs = qMax(1, ms); }
    static qint64 RetryWaitMs(int baseMs, int tries);
    int RetryBaseMs() const { return m_retryBaseMs; }
    // Resumes.dat: every peer download that is neither done nor aborted. Setting it takes up
    // the lines already there as "Resume Later" rows.
    void SetResumeFile(const QString& fileName);
    const TResumeList& ResumeList() const { return m_resumeList; }
    // The folder a download without a chosen file goes to (DownloadTarget::SaveFolder).
    QString SaveFolder() const;

    // The downloads running, those waiting for a free place, and those ended and not yet
    // disposed of.
    const TDownloadList& ActiveDownloads() const { return m_active; }
    const TDownloadList& QueuedDownloads() const { return m_queued; }
    const QList<TTcpDownload*>& FinishedDownloads() const { return m_finished; }

    // Columns "File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]", "User".
    TTransferListModel* Model() const { return m_model; }
    // Completed songs are checked for a broken frame chain and a wrong bit rate on a worker: the
    // row reads "Done" at once, and when the check is over its verdict ("Done, damaged at 63 %"
    // ...) and the "done" event that tells it follow. Off, "done" follows "Done" at once.
    void SetCheckCompleted(bool on) { m_checkCompleted = on; }
    bool CheckCompleted() const { return m_checkCompleted; }
    TDownloadCheck& Checker() const { return *m_check; }
    // The console's word for a row's check ("ok", "damaged 63" ...); empty before the verdict
    // and for rows that did not complete.
    QString CheckFieldAt(int row) const;

    // The entry point. An empty localFile asks for one (save dialog), or without anyone to ask
    // takes a free name in SaveFolder. A file already listed (same peer and remote path, or same
    // local file) is not downloaded twice: its row is joined (and started again when it was not
    // running). Returns the download, or nullptr when none was made or joined (cancelled, a name
    // that is no song, a file that cannot be written: LastError says why).
    TTcpDownload* Download(const TDownloadSource& source, const QString& localFile);
    // Why the last Download returned nullptr; empty when it was cancelled or worked.
    const QString& LastError() const { return m_lastError; }
    // The local file a download of this source would go to in the folder: the file of a row
    // already listed for it, else a free name for the peer's name. Empty when the name is no
    // song.
    QString TargetIn(const QString& folder, const TDownloadSource& source) const;
    // Disposes of the ended downloads and starts queued ones while places are free.
    void WMDownloadChanged();
    // Ends the download of a row in any state. resumeLater keeps it (and its partial file) as a
    // "Resume Later" row; otherwise its partial file is deleted and the row reads "Aborted".
    void AbortDownload(const QString& localFile, bool resumeLater);
    // Starts a row that is not running (resumelater, waiting, aborted by a lost peer) again now.
    // False when there is no such row, or it is running, done or aborted by the person.
    bool ResumeNow(const QString& localFile);
    // Takes a row that is not running out of the list and out of Resumes.dat; its file stays.
    // False for a running row or none.
    bool RemoveDownload(const QString& localFile);
    // Removes the done and aborted rows; returns how many went.
    int ClearFinished();
    bool FileInUse(const QString& path) const;
    // Whether a started or queued download writes to this file or will be saved under it.
    bool Writing(const QString& path) const;
    // A free file for the name in the folder (DownloadTarget::FreeName); empty when the name is
    // no song.
    QString FindUniqueFileName(const QString& folder, const QString& name) const;
    // Called for every record of the peer the directory lists. Starts every row kept for this
    // peer at once, with the peer's address as it is now: Resume Later rows, and rows waiting for
    // a retry whose peer could not be reached or has come back under another address (a list
    // that merely names the peer again does not cut a wait short).
    void ResumeUser(const TPeerInfo& user);
    // The rows' local files by row index (the view's selection).
    QString LocalFileAt(int row) const;
    // The state word of a row: queued, connecting, receiving, waiting, resumelater, done or
    // aborted; empty for no row.
    QString StateAt(int row) const;
    // The folder of a row's file, with a trailing '/' ("Open containing folder").
    QString FolderAt(int row) const;
    // The Downloads tab's commands over selected rows.
    void AbortRows(const QList<int>& rows, bool resumeLater);
    void PlayRows(const QList<int>& rows);
    void ResumeRows(const QList<int>& rows);
    void RemoveRows(const QList<int>& rows);

    void Post();

signals:
    // state: "queued", "connecting", "receiving", "waiting", "done", "aborted", "resumelater".
    // A completed song's "done" comes once its check is over, with the check's word (see
    // CheckFieldAt); check is empty for every other state.
    void DownloadChanged(const QString& state, const QString& localPath, const QString& percent,
                         const QString& rate, const QString& check);
    // Posts the download-changed message; with nothing connected a queued call of
    // WMDownloadChanged.
    void PostDownloadChanged();
    // Prepares the request of a web download (the proxy of the link checks).
    void PrepareWebRequest(THttpCli& http);

private:
    friend class TTcpDownload;
    // A row whose download is not running: what starts it again.
    struct TKept {
        TDownloadSource Source;
        QString LocalFile;
        quint64 RetryTag = 0;   // tells a scheduled retry that is still wanted
        bool Unreached = false; // the last try got no answer from the peer at all
    };
    // Starts the download, or queues it while the global or the peer's limit is reached.
    void Start(TTcpDownload* d);
    // What a download tells its owner: the peer accepted (its own limit is known now), the
    // connection closed, the download ended (completed, aborted or kept for later), its state
    // changed, and that it is to be resumed later.
    void DownloadAccepted(TTcpDownload* d);
    void ConnectionClosed(TTcpDownload* d);
    void DownloadEnded(TTcpDownload* d);
    void StateChanged(TTcpDownload* d, const QString& state);
    // The last step of an ended download: its row, the check of a completed song, its event.
    void Finish(TTcpDownload* d);
    void Checked(quint64 row, const QString& path, const TDownloadVerdict& verdict);
    // Makes the download of a row (new or kept) and starts or queues it.
    TTcpDownload* Make(const TDownloadSource& source, const QString& localFile, quint64 row);
    // The row of a file, or of the same file of the same peer; 0 for none.
    quint64 RowOf(const QString& localFile) const;
    quint64 RowOfSource(const TDownloadSource& source) const;
    TTcpDownload* RunningAt(quint64 row) const;
    bool StartKept(quint64 row);
    void ScheduleRetry(quint64 row);
    void SetState(quint64 row, const QString& state);
    // Writes Resumes.dat from the rows (lines of rows this run never had are kept as they are).
    void SaveResumes();
    // Takes up the lines of Resumes.dat this run has no row for.
    void ImportResumes();

    UserInterface* m_ui = nullptr;
    TIniFile* m_settings = nullptr;
    int m_maxSimDownloads = 3;
    int m_stallTimeoutMs = 30000;
    int m_infoIntervalMs = 1000;
    int m_retryBaseMs = 30000;
    bool m_checkCompleted = true;
    bool m_closing = false;
    TResumeList m_resumeList;
    TDownloadList m_active;
    TDownloadList m_queued;
    QList<TTcpDownload*> m_finished;
    TTransferListModel* m_model = nullptr;
    TDownloadCheck* m_check = nullptr;
    QHash<quint64, QString> m_checkFields;
    // Per row: its state word, and what a row that is not running needs to start again.
    QHash<quint64, QString> m_states;
    QHash<quint64, TKept> m_kept;
    // Retries made per row since its last byte arrived (the waits grow with them).
    QHash<quint64, int> m_retries;
    // Local files of every row this run had (their Resumes.dat lines are this run's to write).
    QSet<QString> m_ownLines;
    quint64 m_nextRetryTag = 0;
    // The row a download made next takes over instead of adding one.
    quint64 m_rowForNext = 0;
    QString m_lastError;
};

// Inserts a random number 0..999 before the extension (Song.mp3 -> Song417.mp3); a path without
// a dot gets it in front.
void RandomizeFileName(QString& path);
// A name from a peer made safe as one local file name: separators and NUL replaced, "." and ".."
// refused ("download.mp3" then).
QString SafeLocalName(const QString& remoteName);
