#include "RedisLink.h"

#include <QMetaObject>

#include <sys/ioctl.h>

#include <hiredis/adapters/qt.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <vector>

// The adapter of one connection. Its destructor writes into the context it serves, which hiredis
// has freed by then: before it goes it is pointed at a context of its own that outlives it.
struct RedisLink::Adapter {
    redisAsyncContext parked{};
    RedisQtAdapter adapter;
};

struct RedisLink::Pending {
    RedisLink* link;
    quint64 generation;
    Reply reply;
};

RedisLink::RedisLink(QObject* parent) : QObject(parent) {
    m_watch.setInterval(100);
    connect(&m_watch, &QTimer::timeout, this, &RedisLink::Watch);
}

RedisLink::~RedisLink() {
    Close(false);
    // Not inside any adapter's handler here: what waits to be deleted goes now.
    qDeleteAll(m_parked);
}

void RedisLink::Connect(const QByteArray& host, int port, int db, int timeoutMs, int extraMs) {
    Close(false);
    m_timeoutMs = qMax(1, timeoutMs);
    m_extraMs = qMax(0, extraMs);
    ++m_generation;
    m_dropping = false;
    m_context = redisAsyncConnect(host.constData(), port);
    if (!m_context || m_context->err) {
        const QString reason =
            m_context ? QString::fromLocal8Bit(m_context->errstr) : QStringLiteral("out of memory");
        if (m_context) redisAsyncFree(m_context);
        m_context = nullptr;
        EmitDown(reason);
        return;
    }
    m_context->data = this;
    m_adapter = new Adapter;
    m_adapter->adapter.setContext(m_context);
    redisAsyncSetConnectCallback(m_context, &RedisLink::OnConnect);
    redisAsyncSetDisconnectCallback(m_context, &RedisLink::OnDisconnect);
    m_progress.start();
    m_lastWatch.start();
    m_watch.start();
    // Queued behind the connection; its answer says the link is usable.
    Send({"SELECT", QByteArray::number(db)}, [this](const redisReply* reply) {
        if (!reply) return; // the link went down already
        if (reply->type == REDIS_REPLY_ERROR) {
            Fail(QStringLiteral("SELECT: %1").arg(QString::fromUtf8(reply->str, int(reply->len))));
            return;
        }
        m_up = true;
        emit Up();
    });
}

bool RedisLink::Command(const QList<QByteArray>& args, Reply reply) {
    if (!m_up) return false;
    return Send(args, std::move(reply));
}

bool RedisLink::Send(const QList<QByteArray>& args, Reply reply) {
    if (!m_context) return false;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(size_t(args.size()));
    lengths.reserve(size_t(args.size()));
    for (const QByteArray& arg : args) {
        argv.push_back(arg.constData());
        lengths.push_back(size_t(arg.size()));
    }
    auto* pending = new Pending{this, m_generation, std::move(reply)};
    if (redisAsyncCommandArgv(m_context, &RedisLink::OnReply, pending, int(argv.size()),
                              argv.data(), lengths.data()) != REDIS_OK) {
        delete pending;
        return false;
    }
    if (m_waiting++ == 0) m_progress.start();
    return true;
}

void RedisLink::OnReply(redisAsyncContext*, void* reply, void* data) {
    auto* pending = static_cast<Pending*>(data);
    RedisLink* link = pending->link;
    const Reply callback = std::move(pending->reply);
    const bool current = pending->generation == link->m_generation;
    delete pending;
    if (!current) return;
    if (link->m_waiting > 0) --link->m_waiting;
    link->m_progress.start();
    if (link->m_dropping) return;
    if (callback) callback(static_cast<const redisReply*>(reply));
}

void RedisLink::OnConnect(const redisAsyncContext* context, int status) {
    auto* link = static_cast<RedisLink*>(context->data);
    if (!link || status == REDIS_OK) return;
    // hiredis frees the context once this returns.
    const QString reason = QString::fromLocal8Bit(context->errstr);
    link->m_context = nullptr;
    link->m_up = false;
    link->Park();
    link->EmitDown(reason);
}

void RedisLink::OnDisconnect(const redisAsyncContext* context, int) {
    auto* link = static_cast<RedisLink*>(context->data);
    if (!link) return;
    // hiredis frees the context once this returns.
    const bool wasOurs = link->m_context == context;
    const QString reason = context->errstr[0] ? QString::fromLocal8Bit(context->errstr)
                                              : QStringLiteral("connection closed");
    if (wasOurs) link->m_context = nullptr;
    link->m_up = false;
    link->Park();
    if (wasOurs && !link->m_dropping) link->EmitDown(reason);
}

void RedisLink::Fail(const QString& reason) {
    if (!m_context) return;
    redisAsyncContext* context = m_context;
    m_context = nullptr;
    m_up = false;
    const bool deferred = context->c.flags & REDIS_IN_CALLBACK;
    // Waiting commands are answered with no reply now (or, from inside a callback, as soon as
    // it returns); a connected context reports its end through OnDisconnect, which parks the
    // adapter.
    redisAsyncFree(context);
    if (!deferred) Park();
    EmitDown(reason);
}

// Queued, so that whoever hears it may connect again from outside hiredis's callbacks; dropped
// when the link was closed or connected anew meanwhile.
void RedisLink::EmitDown(const QString& reason) {
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, reason, generation] {
            if (generation == m_generation) emit Down(reason);
        },
        Qt::QueuedConnection);
}

void RedisLink::Close(bool answerWaiting) {
    m_dropping = !answerWaiting;
    m_watch.stop();
    if (m_context) {
        redisAsyncContext* context = m_context;
        m_context = nullptr;
        const bool deferred = context->c.flags & REDIS_IN_CALLBACK;
        if (!deferred) context->data = nullptr; // freed now: no callbacks to this link
        redisAsyncFree(context);
    }
    m_up = false;
    Park();
    m_waiting = 0;
    // Freed from inside one of its callbacks, the context answers its waiting commands once that
    // callback returns: those answers still count. Otherwise whatever hiredis still calls back
    // belongs to the connection that ends here.
    if (!answerWaiting) {
        m_dropping = true;
        ++m_generation;
    }
}

void RedisLink::Park() {
    if (!m_adapter) return;
    Adapter* adapter = m_adapter;
    m_adapter = nullptr;
    adapter->adapter.setContext(&adapter->parked);
    // Possibly inside the adapter's own notifier handler: it goes once that has returned.
    m_parked.insert(adapter);
    QMetaObject::invokeMethod(
        this,
        [this, adapter] {
            if (m_parked.remove(adapter)) delete adapter;
        },
        Qt::QueuedConnection);
}

void RedisLink::Watch() {
    if (!m_context) {
        m_watch.stop();
        return;
    }
    const qint64 allowed = m_up ? m_timeoutMs + m_extraMs : m_timeoutMs;
    // A check that comes late shows that this process did not run meanwhile (a long stretch of
    // work, or a machine that left it no time): whatever Redis did then cannot be told, and
    // commands queued then may not even have been written. Redis gets its full time from now.
    const qint64 sinceLastCheck = m_lastWatch.restart();
    if (sinceLastCheck > qMax<qint64>(3 * m_watch.interval(), allowed / 2)) {
        m_progress.start();
        return;
    }
    if ((m_waiting > 0 || !m_up) && m_progress.elapsed() > allowed) {
        // Bytes waiting to be read are an answer this process was too busy to take (a long
        // stretch of work, or a machine that left it no time): Redis is there.
        int unread = 0;
        if (m_up && m_context->c.fd >= 0 && ioctl(m_context->c.fd, FIONREAD, &unread) == 0 &&
            unread > 0) {
            m_progress.start();
            return;
        }
        Fail(m_up ? QStringLiteral("no answer for %1 ms").arg(allowed)
                  : QStringLiteral("no connection within %1 ms").arg(m_timeoutMs));
    }
}
