#pragma once
// The directory kept in a Redis that any number of quaver-directory processes share, so that
// one network can be served by several processes on several machines. In Redis, under keys that
// all start with "{quaver}:" (one hash slot, for a Redis Cluster too):
//   online      hash   nick -> record (address#songs#megabytes#port#connection type)
//   seen        zset   nick scored by the time of its last login or keep-alive (ms, Redis clock)
//   changes     stream every change of the list: o "+" (online, new or changed) or ">"
//                      (offline), n nick, r record; trimmed to the retain window
//   last        string the id of the newest change
//   client:NICK hash   check (of the session's password), pos (the change id its list shows);
//                      expires when the client has been silent for the retain window
//   users       hash   nick -> iterations$salt$hash (PBKDF2-HMAC-SHA256, hex)
//   folded      hash   folded nick -> nick (lookalikes of registered nicks are refused)
//   lease       string the process that runs expiry now
//   secret      string the secret of the session checks
//   try:a:SOURCE hash  login attempts left to a source address (LoginThrottle's bucket):
//                      t tokens, u when last taken (ms, Redis clock); expires when it would have
//                      filled up again, and gone reads the same as full
//   try:n:NICK  hash   the same for the guesses left at a registered nick
//   owners      hash   nick -> source address of its last good login
// Every change is one script, so a process killed half-way leaves nothing half-written.
//
// Each process keeps its own copy of the list (an OnlineDirectory fed from the change stream by
// a blocking XREAD on a second connection), answers "changes since" and zips the full list from
// it, and rebuilds it from scratch, a page at a time, whenever it (re)connects. A keep-alive costs
// two round trips: the admission script, and the client's new position once it has been answered. A
// login whose password is checked costs one more before the hash: the script that takes its
// attempt.
//
// While Redis is out of reach logins and keep-alives are refused (Available() is false) and the
// connection is tried again every half second. Keep-alives that arrive meanwhile with a session
// check this process has seen are remembered and their times written once Redis is back, before
// any process may expire anyone, so that a hiccup shorter than the expiry time drops no one.
#include "DirectoryStore.h"
#include "LoginThrottle.h"
#include "RedisLink.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class RedisDirectoryStore : public QObject, public DirectoryStore {
    Q_OBJECT
public:
    struct Settings {
        QString url;                   // redis://HOST:PORT[/DB]
        qint64 expireMs = 300 * 1000;  // silent users go offline after this
        qint64 retainMs = 3600 * 1000; // changes and clients' places are kept this long
        int iterations = UserStore::kDefaultIterations;
        int timeoutMs = 2000; // a command unanswered this long: Redis is lost
        // Entries asked for in one command while the copy of the list is built and while the
        // change stream is followed: each answer stays small, so that no command holds Redis (or
        // this process) for long, whatever the number of users.
        int pageSize = 10000;
        // Position writes sent and not yet answered, at most: more wait their turn, one per
        // client (its newest), so that a burst of answers queues no more than one write per
        // user however many came. Wide enough that steady load (one write per answer, a few
        // thousand connections at most) does not wait.
        int positionWindow = 1024;
        int reconnectMs = 500;
        // After (re)connecting, expiry waits this long so that every process can first write
        // the keep-alives it had to refuse.
        int expiryGraceMs = 3000;
        // The login attempts of every process together, as LoginThrottle counts them.
        LoginThrottle::Limit loginsPerAddress{20, 1.0};
        LoginThrottle::Limit guessesPerNick{5, 1.0 / 30};
    };

    struct Endpoint {
        QByteArray host;
        int port = 6379;
        int db = 0;
    };
    // Reads redis://HOST[:PORT][/DB]; false when it is not one.
    static bool ParseUrl(const QString& url, Endpoint* endpoint);

    explicit RedisDirectoryStore(const Settings& settings, QObject* parent = nullptr);
    ~RedisDirectoryStore() override;

    OpenResult Open(QString* error) override;
    bool Available() const override { return m_state == State::Ready; }
    OnlineDirectory& View() override { return *m_mirror; }
    quint64 ViewGeneration() const override { return m_generation; }
    QByteArray SessionCheck(const QByteArray& nick, const QByteArray& password) const override;

    void Find(const QByteArray& nick,
              std::function<void(UserStore::Lookup, const UserStore::Record&)> done) override;
    void HasLookalike(const QByteArray& nick, std::function<void(bool)> done) override;
    void Register(const QByteArray& nick, const UserStore::Record& record,
                  std::function<void(Registration)> done) override;
    UserStore::Record NewRecord() const override;

    void Admit(const UserAnnounce& user, const QByteArray& check, bool requireCheck,
               std::function<void(AdmitResult)> done) override;
    void SavePosition(const QByteArray& nick, quint64 sequence) override;
    int WritesWaiting() const override { return m_positionsSent + int(m_positionOrder.size()); }
    // Commands on the command connection sent and not yet answered.
    int CommandsWaiting() const { return m_commands.Waiting(); }
    void Expire(qint64 nowMs) override;

    void TakeAttempt(const QByteArray& source, const QByteArray& nick,
                     std::function<void(AttemptResult)> done) override;
    void RefundAttempt(const QByteArray& source, const QByteArray& nick, bool address) override;
    void AttemptSucceeded(const QByteArray& source, const QByteArray& nick) override;

    // A stream entry id, "MS-SEQ".
    struct StreamId {
        quint64 ms = 0;
        quint64 seq = 0;
        static bool Parse(const QByteArray& text, StreamId* id);
        QByteArray Text() const;
        auto operator<=>(const StreamId&) const = default;
    };

    // The record field of a user, and back.
    static QByteArray RecordOf(const UserAnnounce& user);
    static bool ParseRecord(const QByteArray& nick, const QByteArray& record, UserAnnounce* user);

signals:
    // Redis was reached and this process's copy of the list is built (again).
    void Ready();
    // Redis was lost.
    void Lost(const QString& reason);

private:
    enum class State { Down, Connecting, Ready };
    struct Script {
        QByteArray source;
        QByteArray sha;
    };
    struct Waiter {
        StreamId until;
        std::function<void(bool)> done;
    };
    struct Session {
        QByteArray check;
        qint64 seenMs = 0; // this process's clock
    };

    QByteArray Key(const QByteArray& name) const { return "{quaver}:" + name; }
    void Connect();
    void OnLinkUp();
    void OnLinkDown(const QString& reason);
    void Setup();
    // The copy of the list is built from pages: the online hash first (HSCAN), then the kept
    // change stream from its start (XRANGE); users the stream does not name come from the hash.
    bool Building(quint64 round, const redisReply* reply) const;
    void ScanUsers(quint64 round, const QByteArray& cursor);
    void ReadHistory(quint64 round, std::optional<StreamId> after);
    void FinishBuild();
    void Read();
    void Apply(const StreamId& id, const redisReply* fields);
    void WaitFor(const StreamId& id, std::function<void(bool)> done);
    void Release(bool ok);
    void Remember(const QByteArray& nick, const QByteArray& check, qint64 arrivedMs);
    void FlushRemembered();
    // Sends waiting position writes while fewer than the window are unanswered.
    void SendPositions();
    // Forgets the waiting position writes: their change ids mean nothing once the copy of the
    // list is built again.
    void DropPositions();
    // EVALSHA, and EVAL where Redis has not seen the script (after its restart).
    bool Eval(const Script& script, const QList<QByteArray>& keys, const QList<QByteArray>& args,
              RedisLink::Reply reply);
    std::optional<quint64> LocalSequence(const StreamId& position) const;
    std::optional<StreamId> PositionAt(quint64 sequence) const;
    qint64 Now() const { return m_clock.elapsed(); }

    Settings m_settings;
    Endpoint m_endpoint;
    State m_state = State::Down;
    QString m_lastError;
    RedisLink m_commands;
    RedisLink m_stream;
    QTimer m_reconnect;
    QElapsedTimer m_clock;
    QElapsedTimer m_readySince;
    qint64 m_lastExpireMs = -1000000;
    bool m_expiring = false;
    QByteArray m_processId; // the lease holder's name
    QByteArray m_secret;

    std::unique_ptr<OnlineDirectory> m_mirror;
    quint64 m_generation = 0;
    StreamId m_lastId;
    // (change id, the copy's sequence once that change is in), oldest first.
    std::deque<std::pair<StreamId, quint64>> m_ids;
    std::vector<Waiter> m_waiters;
    bool m_reading = false;

    // The copy being built: the online hash as read, each page one buffer of length-prefixed
    // nicks and records (a million users are a few dozen buffers, not two million strings).
    struct Build {
        std::vector<QByteArray> userPages;
        StreamId last; // the newest change when the build began
    };
    std::unique_ptr<Build> m_build;
    quint64 m_setupRound = 0;
    quint64 m_setupSteps = 0; // pages read while setting up; Open waits as long as they come

    QHash<QByteArray, Session> m_sessions;  // checks this process has admitted
    QHash<QByteArray, qint64> m_remembered; // keep-alives refused while Redis was lost
    qint64 m_lastPruneMs = 0;

    // Position writes waiting for their turn: the newest per client, clients in the order they
    // first waited.
    QHash<QByteArray, StreamId> m_positionsDue;
    std::deque<QByteArray> m_positionOrder;
    int m_positionsSent = 0;
    quint64 m_positionRound = 0; // answers of an earlier round no longer count

    // The keys and limits of one attempt's buckets, as the attempt scripts take them.
    QList<QByteArray> AttemptKeys(const QByteArray& source, const QByteArray& nick) const;
    QList<QByteArray> Limits() const;

    Script m_admit, m_position, m_expire, m_flush, m_register;
    Script m_takeAttempt, m_refundAttempt, m_attemptSucceeded;
};
