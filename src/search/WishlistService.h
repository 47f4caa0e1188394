#pragma once
// The wishlist: searches that keep looking. Each wish goes out as an ordinary search request to
// every user who comes online, and once an hour to everyone online in the fan-out's batches; no
// peer is asked twice within the sender's spacing, so the peers' answer limits are never hit.
// The lines of a hit batch that match a wish (the way the peer matched them) go to the wishes'
// own hit list instead of the running search's results; a wish with automatic download on
// fetches what passes its filters and is not here already, at most a few files a day.
#include "base/TableModel.h"
#include "search/ClientsReport.h"
#include "search/HitRouter.h"
#include "search/SearchResults.h"
#include "search/Wishlist.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

class TIniFile;
class TOnlineUsers;
class TRequestChannel;

// What an automatic download needs of the rest of the client.
class TWishDownloader {
public:
    virtual ~TWishDownloader() = default;
    // A file of this name (as the peer lists it, without folder) and size is in the save
    // folder, the shared folder, the download queue or the resume list.
    virtual bool AlreadyHave(const QByteArray& fileName, const QByteArray& size) = 0;
    // Downloads the hit into the save folder without a dialog; false when none was made.
    // localFile, when given, gets the file the download writes (its row's local path).
    virtual bool StartDownload(const TSearchResult& hit, QString* localFile = nullptr) = 0;
};

// The wishes as the Wishlist panel lists them; the last column's check box is the wish's
// automatic download.
class TWishListModel : public TTableModel {
    Q_OBJECT
public:
    enum Column { Query, Kbps, KHz, Speed, Auto, ColumnCount };
    explicit TWishListModel(QObject* parent = nullptr);

    int Count() const override { return int(m_wishes.size()); }
    void SetWishes(const QList<TWish>& wishes);
    // One wish changed in place: the rows and their selection stay.
    void SetWish(int row, const TWish& wish);
    QString Cell(int row, int column) const { return CellText(row, column); }
    bool AutoAt(int row) const { return row >= 0 && row < Count() && m_wishes[row].AutoDownload; }

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

signals:
    // The check box of a row was switched (the service stores it).
    void AutoDownloadSwitched(int row, bool on);

protected:
    QString CellText(int row, int column) const override;
    QVariant CellData(int row, int column, int role) const override;
    void ReorderRows(const QList<int>& order) override;

private:
    QList<TWish> m_wishes;
};

// The hits of the wishes, newest last.
class TWishHitModel : public TTableModel {
    Q_OBJECT
public:
    enum Column { Wish, File, Size, Kbps, KHz, User, State, ColumnCount };
    // What became of a hit: nothing yet, downloading by itself, or why not.
    enum class HitState { None, Downloading, HaveIt, DailyLimit, Failed };
    explicit TWishHitModel(QObject* parent = nullptr);

    int Count() const override { return int(m_rows.size()); }
    TSearchResultRef ResultAt(int row) const;
    TSearchResultList ResultsAt(const QList<int>& rows) const;
    QString Cell(int row, int column) const { return CellText(row, column); }
    // The texts of the State column by HitState (the window sets the translated ones).
    void SetStateTexts(const QStringList& texts);

    // Used by the service.
    struct Row {
        int WishId = 0;
        QString WishQuery;
        TSearchResultRef Result;
        HitState State = HitState::None;
    };
    void Append(Row row);
    void SetState(int row, HitState state);
    void RemoveWish(int wishId);
    void RemoveFirst();
    const Row& RowAt(int row) const { return m_rows[row]; }

signals:
    // The number of rows changed; the panel's "(n)" follows it.
    void CountChanged(int count);

protected:
    QString CellText(int row, int column) const override;
    void ReorderRows(const QList<int>& order) override;

private:
    QList<Row> m_rows;
    QStringList m_stateTexts;
};

class WishlistService : public QObject, public THitRouter {
    Q_OBJECT
public:
    static constexpr int DefaultRoundIntervalMs = 60 * 60 * 1000;
    static constexpr int DefaultTickMs = 500;
    // The hit list keeps this many rows; older ones give way.
    static constexpr int MaxHits = 1000;

    explicit WishlistService(const TOnlineUsers& users, QObject* parent = nullptr);

    // Reads the wishes from the settings store, which later changes are written to.
    void Load(TIniFile& store);
    // Where requests go out (the client's UDP sender); none: nothing is sent.
    // batchIntervalMs: the pause between two batches of requests, as the Search button's.
    void SetRequestChannel(TRequestChannel* channel,
                           int batchIntervalMs = TClientsReport::DefaultBatchIntervalMs) {
        m_channel = channel;
        m_batchIntervalMs = batchIntervalMs;
    }
    // Where automatic downloads go; none: no hit is downloaded by itself.
    void SetDownloader(TWishDownloader* downloader) { m_downloader = downloader; }
    // This user's nick, which is never asked.
    void SetOwnNameQuery(std::function<QByteArray()> query) { m_ownName = std::move(query); }
    // Milliseconds since the epoch (its local date is the day of the daily limit); tests move
    // it by hand and call Tick.
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    // A number in 0..bound-1 for the batches' random order.
    void SetRandomSource(std::function<quint32(quint32)> random) { m_random = std::move(random); }

    // The time between two rounds to everyone online, and the requests of one batch.
    void SetRoundIntervalMs(int ms) { m_roundIntervalMs = ms; }
    int RoundIntervalMs() const { return m_roundIntervalMs; }
    void SetBatchSize(int requests) { m_batchSize = requests; }
    int BatchSize() const { return m_batchSize; }
    // How often the schedule is looked at while there are wishes.
    void SetTickInterval(int ms);

    // --- the wishes ----------------------------------------------------------------------------
    enum class AddResult { Added, Empty, BadText, TooLong, Full, Duplicate, Failed };
    // A new wish goes to everyone online at once, in the fan-out's batches.
    AddResult Add(const TWish& wish);
    // index from 0; false when there is no such wish.
    bool Remove(int index);
    bool SetAutoDownload(int index, bool on);
    QList<TWish> Wishes() const;
    int Count() const { return int(m_entries.size()); }
    int AutoDownloadsToday() const;

    TWishListModel& WishesModel() { return m_wishesModel; }
    TWishHitModel& Hits() { return m_hits; }

    // --- what drives it ------------------------------------------------------------------------
    // A user came online (a keep-alive change): every wish is sent to it once.
    void UserCameOnline(const TOnlineUserRef& user);
    // The directory reply was applied: the hourly round may be due (the first list after the
    // login starts the first one).
    void DirectoryChanged();
    // The Search button's search: its lines stay with its results even when a wish matches them
    // too. The filter bytes as its requests carry them.
    void SetRunningSearch(const QByteArray& query, int minFrequencyKHz, int minBitrate);
    // Starts rounds and batches that are due and sends every request whose peer may be asked.
    void Tick();
    // A download changed state (the download list's words): the hit it fetches by itself shows
    // once it has ended, "done" as here, "aborted" or "resumelater" as not downloaded.
    void DownloadChanged(const QString& state, const QString& localFile);
    void StopTimers() { m_timer.stop(); }

    // Requests waiting for their peer's spacing, and users a round has still to ask.
    int QueuedRequests() const;
    int RoundPending() const { return int(m_round.size()); }

    QByteArray RouteHits(const QByteArray& payload) override;

signals:
    // A hit of wish number (from 1) was added to the list.
    void HitAdded(int wishNumber, const TSearchResultRef& hit);
    // A hit was downloaded by itself.
    void AutoDownloadStarted(int wishNumber, const TSearchResultRef& hit);
    void WishesChanged();

private:
    int m_roundIntervalMs = DefaultRoundIntervalMs;
    int m_batchSize = TClientsReport::BatchSize;
    struct Entry {
        int Id = 0;
        TWish Wish;
    };
    struct RoundEntry {
        TSearchTarget Target;
        QList<int> WishIds;
    };
    struct PeerQueue {
        QList<int> WishIds;
    };

    qint64 Now() const;
    QDate Today() const;
    int IndexOfId(int id) const;
    void Save();
    void WishesEdited();
    void UpdateTimer();
    void AddToRound(const QList<int>& ids);
    void TakeBatch();
    void Enqueue(const TSearchTarget& target, const QList<int>& ids);
    void Pump();
    bool IsOwnName(const QByteArray& nick) const;
    void AddHit(int entryIndex, const TSearchResultRef& hit);
    // The automatic download of hit row `row` of wish `index`, when it passes; the row shows
    // what became of it.
    void AutoDownloadRow(int index, int row);
    TWishHitModel::HitState TryAutoDownload(Entry& entry, const TSearchResult& hit,
                                            QString* localFile);

    const TOnlineUsers& m_users;
    TIniFile* m_store = nullptr;
    TRequestChannel* m_channel = nullptr;
    TWishDownloader* m_downloader = nullptr;
    std::function<QByteArray()> m_ownName;
    std::function<qint64()> m_clock;
    std::function<quint32(quint32)> m_random;

    QList<Entry> m_entries;
    int m_nextId = 1;
    QDate m_autoDay;
    int m_autoCount = 0;

    QList<RoundEntry> m_round;
    QHash<QByteArray, qsizetype> m_roundIndex; // nick -> position in m_round
    qint64 m_nextRoundAt = 0;
    qint64 m_nextBatchAt = 0;
    int m_batchIntervalMs = TClientsReport::DefaultBatchIntervalMs;
    QHash<QString, PeerQueue> m_queues; // address -> wishes it is still to be asked

    bool m_haveRunningSearch = false;
    QByteArray m_runningQuery;
    int m_runningKHz = 0;
    int m_runningBitrate = 0;

    QSet<QByteArray> m_hitKeys;
    struct AutoFetch {
        int WishId = 0;
        TSearchResultRef Hit;
    };
    QHash<QString, AutoFetch> m_autoFetches; // local file -> the hit downloading into it
    TWishListModel m_wishesModel;
    TWishHitModel m_hits;
    QTimer m_timer;
};
