#pragma once
// One connection to Redis on the event loop, through hiredis's asynchronous API and its Qt
// adapter: commands are queued and answered in order through callbacks, and nothing waits for
// the network. The link goes down when the connection breaks, when connecting takes longer than
// the time-out, or when Redis leaves a command unanswered that long (a Redis that hangs counts as
// lost; time during which this process itself did not run is not counted against Redis). Every
// command still waiting is then answered with no reply and Down is emitted; Connect starts over.
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

struct redisAsyncContext;
struct redisReply;

class RedisLink : public QObject {
    Q_OBJECT
public:
    // Called with the reply, or with nullptr when none will come (the link went down). The reply
    // is freed after the call.
    using Reply = std::function<void(const redisReply* reply)>;

    explicit RedisLink(QObject* parent = nullptr);
    ~RedisLink() override;

    // Connects to host:port (an address, not a name to resolve) and selects database db. Up or
    // Down follows. timeoutMs bounds the connection and every command from then on; extraMs is
    // added for commands that Redis holds on purpose (XREAD BLOCK).
    void Connect(const QByteArray& host, int port, int db, int timeoutMs, int extraMs = 0);
    bool IsUp() const { return m_up; }
    // Queues a command; false, without a callback, when the link is not up.
    bool Command(const QList<QByteArray>& args, Reply reply);
    // Ends the link without a Down. Waiting commands are answered with no reply now
    // (answerWaiting), or dropped without their callbacks.
    void Close(bool answerWaiting);
    // Commands sent and not answered yet.
    int Waiting() const { return m_waiting; }

signals:
    void Up();
    void Down(const QString& reason);

private:
    struct Adapter;
    struct Pending;
    static void OnConnect(const redisAsyncContext* context, int status);
    static void OnDisconnect(const redisAsyncContext* context, int status);
    static void OnReply(redisAsyncContext* context, void* reply, void* data);
    bool Send(const QList<QByteArray>& args, Reply reply);
    void Fail(const QString& reason);
    void EmitDown(const QString& reason);
    void Park();
    void Watch();

    redisAsyncContext* m_context = nullptr;
    Adapter* m_adapter = nullptr;
    QSet<Adapter*> m_parked; // adapters of ended connections, deleted once out of their handlers
    bool m_up = false;
    bool m_dropping = false; // waiting commands are dropped without their callbacks
    int m_waiting = 0;
    int m_timeoutMs = 2000;
    int m_extraMs = 0;
    QElapsedTimer m_progress; // since the last answer, or since a command was sent to an idle link
    QTimer m_watch;
    QElapsedTimer m_lastWatch; // since the watch last ran
    quint64 m_generation = 0;  // of the connection; a late callback of an old one is told apart
};
