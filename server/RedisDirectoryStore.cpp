#include "RedisDirectoryStore.h"

#include "LoginRequest.h"
#include "base/ErrorLog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The copy of the list never expires anyone itself: Redis says who went offline.
constexpr qint64 kNeverMs = std::numeric_limits<qint64>::max() / 4;
constexpr int kReadBlockMs = 1000;
constexpr int kExpireBatch = 1000;
constexpr int kFlushBatch = 500;

QByteArray Text(const redisReply* reply) {
    return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS ||
                     reply->type == REDIS_REPLY_ERROR)
               ? QByteArray(reply->str, qsizetype(reply->len))
               : QByteArray();
}

bool IsError(const redisReply* reply) {
    return !reply || reply->type == REDIS_REPLY_ERROR;
}

QByteArray RandomHex(int bytes) {
    QByteArray raw(bytes, '\0');
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return raw.toHex();
}

// Milliseconds on Redis's clock, inside a script (scripts may read the clock since Redis 7
// replicates their effects, not the scripts).
constexpr const char* kNow =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

// KEYS online, seen, changes, last, client; ARGV nick, record, check, require check (0/1),
// client ttl ms. Returns {0} without a matching check, else {1, client position, last change}.
const QByteArray kAdmitScript =
    QByteArray("if ARGV[4] == '1' and redis.call('HGET', KEYS[5], 'check') ~= ARGV[3] then return "
               "{0} end\n") +
    kNow +
    "redis.call('ZADD', KEYS[2], now, ARGV[1])\n"
    "if redis.call('HGET', KEYS[1], ARGV[1]) ~= ARGV[2] then\n"
    "  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])\n"
    "  redis.call('SET', KEYS[4], redis.call('XADD', KEYS[3], '*', 'o', '+', 'n', ARGV[1], 'r', "
    "ARGV[2]))\n"
    "end\n"
    "redis.call('HSET', KEYS[5], 'check', ARGV[3])\n"
    "redis.call('PEXPIRE', KEYS[5], ARGV[5])\n"
    "return {1, redis.call('HGET', KEYS[5], 'pos') or '', redis.call('GET', KEYS[4]) or '0-0'}\n";

// KEYS client; ARGV position, ttl ms. A client whose session has ended gets no position.
const QByteArray kPositionScript = "if redis.call('EXISTS', KEYS[1]) == 1 then\n"
                                   "  redis.call('HSET', KEYS[1], 'pos', ARGV[1])\n"
                                   "  redis.call('PEXPIRE', KEYS[1], ARGV[2])\n"
                                   "end\n"
                                   "return 1\n";

// KEYS lease, online, seen, changes, last; ARGV process, lease ms, expire ms, retain ms, batch.
// Only the lease holder (or whoever finds it free) expires; -1 for the others.
const QByteArray kExpireScript =
    QByteArray("local holder = redis.call('GET', KEYS[1])\n"
               "if holder and holder ~= ARGV[1] then return -1 end\n"
               "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])\n") +
    kNow +
    "local gone = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', now - tonumber(ARGV[3]), 'LIMIT', "
    "0, tonumber(ARGV[5]))\n"
    "for _, nick in ipairs(gone) do\n"
    "  redis.call('ZREM', KEYS[3], nick)\n"
    "  local record = redis.call('HGET', KEYS[2], nick)\n"
    "  if record then\n"
    "    redis.call('HDEL', KEYS[2], nick)\n"
    "    redis.call('SET', KEYS[5], redis.call('XADD', KEYS[4], '*', 'o', '>', 'n', nick, 'r', "
    "record))\n"
    "  end\n"
    "end\n"
    "redis.call('XTRIM', KEYS[4], 'MINID', '~', tostring(now - tonumber(ARGV[4])))\n"
    "return #gone\n";

// KEYS seen; ARGV nick, age ms, nick, age ms, ... Users still online were seen that long ago.
const QByteArray kFlushScript =
    QByteArray(kNow) +
    "for i = 1, #ARGV, 2 do\n"
    "  redis.call('ZADD', KEYS[1], 'XX', 'GT', now - tonumber(ARGV[i + 1]), ARGV[i])\n"
    "end\n"
    "return 1\n";

// KEYS users, folded; ARGV nick, folded nick, stored record.
const QByteArray kRegisterScript =
    "if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then return 'taken' end\n"
    "if redis.call('HEXISTS', KEYS[2], ARGV[2]) == 1 then return 'lookalike' end\n"
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])\n"
    "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1])\n"
    "return 'ok'\n";

// The login attempt buckets, as LoginThrottle keeps them: t tokens, u when last taken (ms). A
// bucket lives until it would have filled up again; gone reads the same as full.
constexpr const char* kBuckets =
    "local function level(key, burst, rate)\n"
    "  local b = redis.call('HMGET', key, 't', 'u')\n"
    "  if not b[1] then return burst end\n"
    "  return math.min(burst, tonumber(b[1]) + (math.max(0, now - tonumber(b[2])) / 1000) * rate)\n"
    "end\n"
    "local function keep(key, tokens, updated, burst, rate)\n"
    "  local left = -1\n"
    "  if rate > 0 then\n"
    "    left = math.ceil(updated + (burst - tokens) / rate * 1000 - now)\n"
    "    if left <= 0 then redis.call('DEL', key) return end\n"
    "  end\n"
    "  redis.call('HSET', key, 't', string.format('%.17g', tokens), 'u', string.format('%d', "
    "updated))\n"
    "  if left > 0 and left < 1e15 then\n"
    "    redis.call('PEXPIRE', key, string.format('%d', left))\n"
    "  else\n"
    "    redis.call('PERSIST', key)\n"
    "  end\n"
    "end\n"
    "local aBurst, aRate = tonumber(ARGV[3]), tonumber(ARGV[4])\n"
    "local nBurst, nRate = tonumber(ARGV[5]), tonumber(ARGV[6])\n"
    "local nickApplies = redis.call('HGET', KEYS[3], ARGV[2]) ~= ARGV[1]\n";

// KEYS address bucket, nick bucket, owners; ARGV source, nick, address burst, address rate,
// nick burst, nick rate (per second). {1} when an attempt was taken from the address and, unless
// the source is the nick's owner, from the nick; else {0, seconds to wait} and nothing taken.
const QByteArray kTakeAttemptScript =
    QByteArray(kNow) + kBuckets +
    "local a = level(KEYS[1], aBurst, aRate)\n"
    "local n = nil\n"
    "if nickApplies then n = level(KEYS[2], nBurst, nRate) end\n"
    "if a < 1 or (n and n < 1) then\n"
    "  local function wait(got, rate)\n"
    "    if got >= 1 then return 0 end\n"
    "    if rate > 0 then return (1 - got) / rate end\n"
    "    return 3600\n"
    "  end\n"
    "  local seconds = wait(a, aRate)\n"
    "  if n then seconds = math.max(seconds, wait(n, nRate)) end\n"
    "  return {0, math.max(1, math.ceil(seconds))}\n"
    "end\n"
    "keep(KEYS[1], a - 1, now, aBurst, aRate)\n"
    "if n then keep(KEYS[2], n - 1, now, nBurst, nRate) end\n"
    "return {1}\n";

// The same keys and limits, ARGV[7] '1' to give one back to the address too; a nick is named
// in ARGV[2] or empty. Buckets that are gone (full) stay gone.
const QByteArray kRefundAttemptScript =
    QByteArray(kNow) + kBuckets +
    "local function give(key, burst, rate)\n"
    "  local b = redis.call('HMGET', key, 't', 'u')\n"
    "  if not b[1] then return end\n"
    "  keep(key, math.min(burst, tonumber(b[1]) + 1), tonumber(b[2]), burst, rate)\n"
    "end\n"
    "if ARGV[7] == '1' then give(KEYS[1], aBurst, aRate) end\n"
    "if ARGV[2] ~= '' and nickApplies then give(KEYS[2], nBurst, nRate) end\n"
    "return 1\n";

// KEYS nick bucket, owners; ARGV source, nick.
const QByteArray kAttemptSucceededScript = "redis.call('DEL', KEYS[1])\n"
                                           "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1])\n"
                                           "return 1\n";

} // namespace

bool RedisDirectoryStore::StreamId::Parse(const QByteArray& text, StreamId* id) {
    const qsizetype dash = text.indexOf('-');
    bool okMs = false, okSeq = false;
    const quint64 ms = text.left(dash < 0 ? text.size() : dash).toULongLong(&okMs);
    const quint64 seq = dash < 0 ? 0 : text.mid(dash + 1).toULongLong(&okSeq);
    if (!okMs || (dash >= 0 && !okSeq)) return false;
    *id = {ms, seq};
    return true;
}

QByteArray RedisDirectoryStore::StreamId::Text() const {
    return QByteArray::number(ms) + '-' + QByteArray::number(seq);
}

QByteArray RedisDirectoryStore::RecordOf(const UserAnnounce& user) {
    return user.address + '#' + QByteArray::number(user.songCount) + '#' +
           QByteArray::number(user.sharedMB) + '#' + QByteArray::number(user.port) + '#' +
           QByteArray::number(user.connType);
}

bool RedisDirectoryStore::ParseRecord(const QByteArray& nick, const QByteArray& record,
                                      UserAnnounce* user) {
    const QList<QByteArray> fields = record.split('#');
    if (fields.size() != 5) return false;
    bool ok[4] = {};
    user->nick = nick;
    user->address = fields[0];
    user->songCount = fields[1].toInt(&ok[0]);
    user->sharedMB = fields[2].toInt(&ok[1]);
    user->port = fields[3].toInt(&ok[2]);
    user->connType = fields[4].toInt(&ok[3]);
    return ok[0] && ok[1] && ok[2] && ok[3];
}

bool RedisDirectoryStore::ParseUrl(const QString& url, Endpoint* endpoint) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("redis") || parsed.host().isEmpty() ||
        !parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        return false;
    }
    Endpoint result;
    result.host = parsed.host().toUtf8();
    result.port = parsed.port(6379);
    if (result.port <= 0 || result.port > 65535) return false;
    const QString path = parsed.path();
    if (!path.isEmpty() && path != QLatin1String("/")) {
        bool ok = false;
        result.db = path.mid(1).toInt(&ok);
        if (!ok || result.db < 0 || path.mid(1) != QString::number(result.db)) return false;
    }
    *endpoint = result;
    return true;
}

RedisDirectoryStore::RedisDirectoryStore(const Settings& settings, QObject* parent)
    : QObject(parent), m_settings(settings),
      m_mirror(std::make_unique<OnlineDirectory>(kNeverMs, settings.retainMs)) {
    m_clock.start();
    m_processId = RandomHex(12);
    auto script = [](const QByteArray& source) {
        return Script{source, QCryptographicHash::hash(source, QCryptographicHash::Sha1).toHex()};
    };
    m_admit = script(kAdmitScript);
    m_position = script(kPositionScript);
    m_expire = script(kExpireScript);
    m_flush = script(kFlushScript);
    m_register = script(kRegisterScript);
    m_takeAttempt = script(kTakeAttemptScript);
    m_refundAttempt = script(kRefundAttemptScript);
    m_attemptSucceeded = script(kAttemptSucceededScript);
    m_reconnect.setInterval(qMax(50, settings.reconnectMs));
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &RedisDirectoryStore::Connect);
    connect(&m_commands, &RedisLink::Up, this, &RedisDirectoryStore::OnLinkUp);
    connect(&m_stream, &RedisLink::Up, this, &RedisDirectoryStore::OnLinkUp);
    connect(&m_commands, &RedisLink::Down, this, &RedisDirectoryStore::OnLinkDown);
    connect(&m_stream, &RedisLink::Down, this, &RedisDirectoryStore::OnLinkDown);
}

RedisDirectoryStore::~RedisDirectoryStore() {
    // No callback of a caller may run from here on.
    m_waiters.clear();
    m_commands.Close(false);
    m_stream.Close(false);
}

DirectoryStore::OpenResult RedisDirectoryStore::Open(QString* error) {
    if (!ParseUrl(m_settings.url, &m_endpoint)) {
        if (error)
            *error = QStringLiteral("bad Redis URL \"%1\" (redis://HOST[:PORT][/DB])")
                         .arg(m_settings.url);
        return OpenResult::Failed;
    }
    // Names are looked up once, here, where waiting blocks nobody.
    QHostAddress address;
    if (!address.setAddress(QString::fromUtf8(m_endpoint.host))) {
        const QHostInfo info = QHostInfo::fromName(QString::fromUtf8(m_endpoint.host));
        if (info.addresses().isEmpty()) {
            if (error)
                *error = QStringLiteral("cannot reach Redis at %1: %2")
                             .arg(m_settings.url, info.errorString());
            return OpenResult::Unreachable;
        }
        address = info.addresses().first();
    }
    m_endpoint.host = address.toString().toLatin1();

    QEventLoop loop;
    connect(this, &RedisDirectoryStore::Ready, &loop, &QEventLoop::quit);
    connect(this, &RedisDirectoryStore::Lost, &loop, &QEventLoop::quit);
    // Building the copy of a large list takes many pages: Open waits as long as they come.
    QTimer stalled;
    quint64 stepsSeen = m_setupSteps;
    connect(&stalled, &QTimer::timeout, &loop, [&] {
        if (m_setupSteps == stepsSeen) loop.quit();
        stepsSeen = m_setupSteps;
    });
    stalled.start(m_settings.timeoutMs * 4);
    Connect();
    if (m_state != State::Ready) loop.exec();
    if (m_state == State::Ready) return OpenResult::Ok;
    if (error)
        *error = QStringLiteral("cannot reach Redis at %1: %2")
                     .arg(m_settings.url,
                          m_lastError.isEmpty() ? QStringLiteral("no answer") : m_lastError);
    m_reconnect.stop();
    m_commands.Close(false);
    m_stream.Close(false);
    m_state = State::Down;
    return OpenResult::Unreachable;
}

void RedisDirectoryStore::Connect() {
    if (m_state != State::Down) return;
    m_state = State::Connecting;
    m_commands.Connect(m_endpoint.host, m_endpoint.port, m_endpoint.db, m_settings.timeoutMs);
    m_stream.Connect(m_endpoint.host, m_endpoint.port, m_endpoint.db, m_settings.timeoutMs,
                     kReadBlockMs);
}

void RedisDirectoryStore::OnLinkUp() {
    if (m_state == State::Connecting && m_commands.IsUp() && m_stream.IsUp()) Setup();
}

void RedisDirectoryStore::OnLinkDown(const QString& reason) {
    if (m_state == State::Down) return;
    const bool wasReady = m_state == State::Ready;
    m_state = State::Down;
    m_lastError = reason;
    // Whatever waits on either connection is answered now: those logins get "come back later".
    m_commands.Close(true);
    m_stream.Close(true);
    m_reading = false;
    m_expiring = false;
    m_build.reset();
    DropPositions();
    Release(false);
    if (wasReady) LogError("RedisDirectoryStore/Lost");
    emit Lost(reason);
    m_reconnect.start();
}

// The shared secret (made by whichever process comes first), then this process's copy of the
// list, built from pages of the online users and of the recent changes.
void RedisDirectoryStore::Setup() {
    const QByteArray secret = RandomHex(32);
    m_commands.Command({"SET", Key("secret"), secret, "NX"}, nullptr);
    m_commands.Command({"GET", Key("secret")}, [this](const redisReply* reply) {
        if (IsError(reply) || reply->type != REDIS_REPLY_STRING) return;
        const QByteArray secret = Text(reply);
        if (secret != m_secret) m_sessions.clear(); // a Redis that lost its data
        m_secret = secret;
    });
    // Every script is known to Redis before the first command uses it: a command answered
    // NOSCRIPT is sent again only once the answer is back, by which time a later command (a
    // keep-alive's admission after the client's new position) may have overtaken it.
    for (const Script* script : {&m_admit, &m_position, &m_expire, &m_flush, &m_register,
                                 &m_takeAttempt, &m_refundAttempt, &m_attemptSucceeded}) {
        m_commands.Command({"SCRIPT", "LOAD", script->source}, nullptr);
    }
    // A fresh copy, filled page by page below. Its generation changes now and again once it is
    // complete, so that nothing taken from it half-built is ever taken for the finished one.
    auto mirror = std::make_unique<OnlineDirectory>(kNeverMs, m_settings.retainMs);
    std::swap(m_mirror, mirror);
    ++m_generation;
    m_ids.clear();
    m_lastId = {};
    m_build = std::make_unique<Build>();
    const quint64 round = ++m_setupRound;
    m_commands.Command({"GET", Key("last")}, [this, round](const redisReply* reply) {
        if (!Building(round, reply)) return;
        StreamId::Parse(Text(reply), &m_build->last);
        ScanUsers(round, "0");
    });
}

bool RedisDirectoryStore::Building(quint64 round, const redisReply* reply) const {
    // No reply: the link went down, and OnLinkDown has taken over.
    return reply && m_state == State::Connecting && round == m_setupRound && m_build;
}

namespace {

void AppendSized(QByteArray* buffer, const QByteArray& text) {
    const quint32 size = quint32(text.size());
    buffer->append(reinterpret_cast<const char*>(&size), sizeof size);
    buffer->append(text);
}

// The next length-prefixed text of buffer at *offset; false at its end.
bool TakeSized(const QByteArray& buffer, qsizetype* offset, QByteArray* text) {
    quint32 size = 0;
    if (*offset + qsizetype(sizeof size) > buffer.size()) return false;
    memcpy(&size, buffer.constData() + *offset, sizeof size);
    *offset += sizeof size;
    if (*offset + qsizetype(size) > buffer.size()) return false;
    *text = buffer.mid(*offset, size);
    *offset += size;
    return true;
}

} // namespace

// Every user online, a page at a time. HSCAN holds no consistent picture: a user that changed
// meanwhile may come with either record or not at all, but every such change is in the stream
// read next, which decides for each user it names.
void RedisDirectoryStore::ScanUsers(quint64 round, const QByteArray& cursor) {
    m_commands.Command(
        {"HSCAN", Key("online"), cursor, "COUNT", QByteArray::number(qMax(1, m_settings.pageSize))},
        [this, round](const redisReply* reply) {
            if (!Building(round, reply)) return;
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
                reply->element[1]->type != REDIS_REPLY_ARRAY) {
                OnLinkDown(QStringLiteral("unexpected answer to HSCAN: %1")
                               .arg(QString::fromUtf8(Text(reply))));
                return;
            }
            ++m_setupSteps;
            const redisReply* items = reply->element[1];
            QByteArray page;
            for (size_t i = 0; i + 1 < items->elements; i += 2) {
                AppendSized(&page, Text(items->element[i]));
                AppendSized(&page, Text(items->element[i + 1]));
            }
            if (!page.isEmpty()) m_build->userPages.push_back(std::move(page));
            const QByteArray next = Text(reply->element[0]);
            if (next.isEmpty() || next == "0") {
                ReadHistory(round, std::nullopt);
            } else {
                ScanUsers(round, next);
            }
        });
}

// The kept changes from the first on, a page at a time, into the copy as they come.
void RedisDirectoryStore::ReadHistory(quint64 round, std::optional<StreamId> after) {
    QByteArray from = "-";
    if (after) {
        StreamId next = *after;
        if (next.seq == std::numeric_limits<quint64>::max()) {
            ++next.ms;
            next.seq = 0;
        } else {
            ++next.seq;
        }
        from = next.Text();
    }
    const int page = qMax(1, m_settings.pageSize);
    m_commands.Command({"XRANGE", Key("changes"), from, "+", "COUNT", QByteArray::number(page)},
                       [this, round, page](const redisReply* reply) {
                           if (!Building(round, reply)) return;
                           if (reply->type != REDIS_REPLY_ARRAY) {
                               OnLinkDown(QStringLiteral("unexpected answer to XRANGE: %1")
                                              .arg(QString::fromUtf8(Text(reply))));
                               return;
                           }
                           ++m_setupSteps;
                           std::optional<StreamId> pageLast;
                           for (size_t i = 0; i < reply->elements; ++i) {
                               const redisReply* entry = reply->element[i];
                               StreamId id;
                               if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2 ||
                                   !StreamId::Parse(Text(entry->element[0]), &id)) {
                                   continue;
                               }
                               pageLast = id;
                               if (m_lastId < id) Apply(id, entry->element[1]);
                           }
                           if (reply->elements < size_t(page)) {
                               FinishBuild();
                           } else if (!pageLast) {
                               OnLinkDown(QStringLiteral("unreadable page of the change stream"));
                           } else {
                               ReadHistory(round, pageLast);
                           }
                       });
}

void RedisDirectoryStore::FinishBuild() {
    if (m_secret.isEmpty()) {
        OnLinkDown(QStringLiteral("no secret in Redis"));
        return;
    }
    // Users the kept changes do not name have not changed since before them: they come first,
    // older than every change, so that no client's changes carry them.
    const qint64 now = Now();
    for (const QByteArray& page : m_build->userPages) {
        qsizetype offset = 0;
        QByteArray nick, record;
        while (TakeSized(page, &offset, &nick) && TakeSized(page, &offset, &record)) {
            UserAnnounce user;
            if (!m_mirror->Knows(nick) && ParseRecord(nick, record, &user))
                m_mirror->AddUnchanged(user, now);
        }
    }
    // The newest change may have been trimmed away with all before it: nothing is missing
    // up to it, and XREAD goes on from there.
    if (m_lastId < m_build->last) m_lastId = m_build->last;
    if (m_ids.empty()) m_ids.emplace_back(m_lastId, m_mirror->Sequence());
    m_build.reset();
    ++m_generation;
    DropPositions();
    m_state = State::Ready;
    m_readySince.start();
    m_lastError.clear();
    Read();
    FlushRemembered();
    emit Ready();
}

// One change of the stream into the copy of the list.
void RedisDirectoryStore::Apply(const StreamId& id, const redisReply* fields) {
    QByteArray op, nick, record;
    if (fields && fields->type == REDIS_REPLY_ARRAY) {
        for (size_t k = 0; k + 1 < fields->elements; k += 2) {
            const QByteArray name = Text(fields->element[k]);
            if (name == "o") op = Text(fields->element[k + 1]);
            if (name == "n") nick = Text(fields->element[k + 1]);
            if (name == "r") record = Text(fields->element[k + 1]);
        }
    }
    UserAnnounce user;
    if (ParseRecord(nick, record, &user)) {
        if (op == "+") {
            m_mirror->Refresh(user, Now());
        } else if (op == ">") {
            // A user this copy never saw online still has to be reported gone.
            if (!m_mirror->IsOnline(nick)) m_mirror->Refresh(user, Now());
            m_mirror->Remove(nick, Now());
        }
    }
    m_lastId = id;
    m_ids.emplace_back(id, m_mirror->Sequence());
}

// Follows the change stream: one XREAD waits for what comes after the last change seen.
void RedisDirectoryStore::Read() {
    if (m_state != State::Ready || m_reading) return;
    m_reading = true;
    const quint64 generation = m_generation;
    const bool sent = m_stream.Command(
        {"XREAD", "COUNT", QByteArray::number(qMax(1, m_settings.pageSize)), "BLOCK",
         QByteArray::number(kReadBlockMs), "STREAMS", Key("changes"), m_lastId.Text()},
        [this, generation](const redisReply* reply) {
            m_reading = false;
            if (!reply || m_state != State::Ready || generation != m_generation) return;
            if (reply->type == REDIS_REPLY_ERROR) {
                OnLinkDown(QStringLiteral("XREAD: %1").arg(QString::fromUtf8(Text(reply))));
                return;
            }
            if (reply->type == REDIS_REPLY_ARRAY) {
                for (size_t s = 0; s < reply->elements; ++s) {
                    const redisReply* stream = reply->element[s];
                    if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
                    const redisReply* entries = stream->element[1];
                    for (size_t i = 0; i < entries->elements; ++i) {
                        const redisReply* entry = entries->element[i];
                        StreamId id;
                        if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2 ||
                            !StreamId::Parse(Text(entry->element[0]), &id) || !(m_lastId < id)) {
                            continue;
                        }
                        Apply(id, entry->element[1]);
                    }
                }
                Release(true);
            }
            Read();
        });
    if (!sent) m_reading = false;
}

void RedisDirectoryStore::WaitFor(const StreamId& id, std::function<void(bool)> done) {
    if (!(m_lastId < id)) {
        done(true);
        return;
    }
    m_waiters.push_back({id, std::move(done)});
}

// Answers the waiters the copy has caught up with (all of them, with false, when it is lost).
void RedisDirectoryStore::Release(bool ok) {
    if (m_waiters.empty()) return;
    std::vector<Waiter> due;
    auto keep = m_waiters.begin();
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        if (!ok || !(m_lastId < it->until)) {
            due.push_back(std::move(*it));
        } else {
            *keep++ = std::move(*it);
        }
    }
    m_waiters.erase(keep, m_waiters.end());
    for (Waiter& waiter : due)
        waiter.done(ok);
}

bool RedisDirectoryStore::Eval(const Script& script, const QList<QByteArray>& keys,
                               const QList<QByteArray>& args, RedisLink::Reply reply) {
    QList<QByteArray> command = {"EVALSHA", script.sha, QByteArray::number(keys.size())};
    command << keys << args;
    return m_commands.Command(command, [this, script, keys, args,
                                        reply = std::move(reply)](const redisReply* answer) {
        if (answer && answer->type == REDIS_REPLY_ERROR && Text(answer).startsWith("NOSCRIPT")) {
            QList<QByteArray> again = {"EVAL", script.source, QByteArray::number(keys.size())};
            again << keys << args;
            if (!m_commands.Command(again, reply) && reply) reply(nullptr);
            return;
        }
        if (reply) reply(answer);
    });
}

QByteArray RedisDirectoryStore::SessionCheck(const QByteArray& nick,
                                             const QByteArray& password) const {
    return SessionCheckUnder(m_secret, nick, password);
}

void RedisDirectoryStore::Find(
    const QByteArray& nick, std::function<void(UserStore::Lookup, const UserStore::Record&)> done) {
    auto answer = [done](const redisReply* reply) {
        UserStore::Record record;
        if (IsError(reply)) {
            done(UserStore::Lookup::Failed, record);
            return;
        }
        if (reply->type != REDIS_REPLY_STRING) {
            done(UserStore::Lookup::Missing, record);
            return;
        }
        const QList<QByteArray> parts = Text(reply).split('$');
        bool ok = false;
        if (parts.size() == 3) record.iterations = parts[0].toInt(&ok);
        if (!ok) {
            LogError("RedisDirectoryStore/Find");
            done(UserStore::Lookup::Failed, record);
            return;
        }
        record.salt = QByteArray::fromHex(parts[1]);
        record.hash = QByteArray::fromHex(parts[2]);
        done(UserStore::Lookup::Found, record);
    };
    if (!m_commands.Command({"HGET", Key("users"), nick}, answer)) answer(nullptr);
}

void RedisDirectoryStore::HasLookalike(const QByteArray& nick, std::function<void(bool)> done) {
    auto answer = [done](const redisReply* reply) {
        // Unsure: refuse rather than register a lookalike.
        done(IsError(reply) || reply->type != REDIS_REPLY_INTEGER || reply->integer != 0);
    };
    if (!m_commands.Command({"HEXISTS", Key("folded"), LoginRequest::FoldNick(nick)}, answer))
        answer(nullptr);
}

void RedisDirectoryStore::Register(const QByteArray& nick, const UserStore::Record& record,
                                   std::function<void(Registration)> done) {
    if (record.hash.isEmpty()) {
        done(Registration::Failed);
        return;
    }
    const QByteArray stored = QByteArray::number(record.iterations) + '$' + record.salt.toHex() +
                              '$' + record.hash.toHex();
    auto answer = [done](const redisReply* reply) {
        const QByteArray result = Text(reply);
        if (IsError(reply)) {
            done(Registration::Failed);
        } else if (result == "ok") {
            done(Registration::Registered);
        } else if (result == "taken") {
            done(Registration::Taken);
        } else if (result == "lookalike") {
            done(Registration::Lookalike);
        } else {
            done(Registration::Failed);
        }
    };
    if (!Eval(m_register, {Key("users"), Key("folded")},
              {nick, LoginRequest::FoldNick(nick), stored}, answer)) {
        answer(nullptr);
    }
}

UserStore::Record RedisDirectoryStore::NewRecord() const {
    UserStore::Record record;
    record.salt.resize(16);
    QRandomGenerator::system()->generate(record.salt.begin(), record.salt.end());
    record.iterations = qMax(1, m_settings.iterations);
    return record;
}

void RedisDirectoryStore::Remember(const QByteArray& nick, const QByteArray& check,
                                   qint64 arrivedMs) {
    const auto session = m_sessions.constFind(nick);
    if (session != m_sessions.constEnd() && session->check == check)
        m_remembered.insert(nick, qMax(arrivedMs, m_remembered.value(nick)));
}

void RedisDirectoryStore::Admit(const UserAnnounce& user, const QByteArray& check,
                                bool requireCheck, std::function<void(AdmitResult)> done) {
    const qint64 arrived = Now();
    if (m_state != State::Ready) {
        if (requireCheck) Remember(user.nick, check, arrived);
        done({Admission::Unavailable, false});
        return;
    }
    const QByteArray nick = user.nick;
    const quint64 generation = m_generation;
    auto answer = [this, nick, check, requireCheck, generation, arrived,
                   done](const redisReply* reply) {
        if (IsError(reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1 ||
            m_state != State::Ready) {
            if (reply && reply->type == REDIS_REPLY_ERROR) LogError("RedisDirectoryStore/Admit");
            if (requireCheck) Remember(nick, check, arrived);
            done({Admission::Unavailable, false});
            return;
        }
        if (reply->element[0]->integer == 0 || reply->elements < 3) {
            done({Admission::NoSession, false});
            return;
        }
        m_sessions.insert(nick, {check, Now()});
        StreamId position, last;
        bool hasPosition = StreamId::Parse(Text(reply->element[1]), &position);
        StreamId::Parse(Text(reply->element[2]), &last);
        // A position this process told the client and has not written yet is newer than the
        // one Redis holds, unless another process has since told it more.
        const auto due = m_positionsDue.constFind(nick);
        if (due != m_positionsDue.constEnd() && (!hasPosition || position < *due)) {
            position = *due;
            hasPosition = true;
        }
        // Answered from this process's copy once it shows at least what Redis showed.
        WaitFor(last, [this, nick, position, hasPosition, generation, done](bool ok) {
            if (!ok || generation != m_generation) {
                done({Admission::Unavailable, false});
                return;
            }
            const std::optional<quint64> local =
                hasPosition ? LocalSequence(position) : std::nullopt;
            if (!local) {
                done({Admission::Admitted, false});
                return;
            }
            m_mirror->SetPosition(nick, *local);
            done({Admission::Admitted, m_mirror->HasPosition(nick)});
        });
    };
    if (!Eval(m_admit,
              {Key("online"), Key("seen"), Key("changes"), Key("last"), Key("client:" + nick)},
              {nick, RecordOf(user), check, requireCheck ? "1" : "0",
               QByteArray::number(m_settings.retainMs)},
              answer)) {
        answer(nullptr);
    }
}

void RedisDirectoryStore::SavePosition(const QByteArray& nick, quint64 sequence) {
    if (m_state != State::Ready) return;
    const std::optional<StreamId> position = PositionAt(sequence);
    if (!position) return;
    // Every write queued on the connection holds its command and callback until Redis answers:
    // a burst of answers (a fill, a crowd of keep-alives after a hiccup) would queue without
    // bound. Beyond the window a write waits, and a later position of the same client replaces
    // it, so what waits is at most one write per user.
    auto due = m_positionsDue.find(nick);
    if (due == m_positionsDue.end()) {
        m_positionsDue.insert(nick, *position);
        m_positionOrder.push_back(nick);
    } else if (*due < *position) {
        *due = *position;
    }
    SendPositions();
}

void RedisDirectoryStore::SendPositions() {
    const int window = qMax(1, m_settings.positionWindow);
    while (m_state == State::Ready && m_positionsSent < window && !m_positionOrder.empty()) {
        const QByteArray nick = std::move(m_positionOrder.front());
        m_positionOrder.pop_front();
        const StreamId position = m_positionsDue.take(nick);
        const quint64 round = m_positionRound;
        ++m_positionsSent;
        const bool sent = Eval(m_position, {Key("client:" + nick)},
                               {position.Text(), QByteArray::number(m_settings.retainMs)},
                               [this, round](const redisReply* reply) {
                                   if (round != m_positionRound) return;
                                   if (reply && reply->type == REDIS_REPLY_ERROR)
                                       LogError("RedisDirectoryStore/SavePosition");
                                   --m_positionsSent;
                                   SendPositions();
                               });
        if (!sent) {
            DropPositions();
            return;
        }
    }
}

void RedisDirectoryStore::DropPositions() {
    ++m_positionRound;
    m_positionsSent = 0;
    m_positionsDue.clear();
    m_positionOrder.clear();
}

std::optional<quint64> RedisDirectoryStore::LocalSequence(const StreamId& position) const {
    if (m_ids.empty() || position < m_ids.front().first) return std::nullopt;
    auto after =
        std::upper_bound(m_ids.begin(), m_ids.end(), position,
                         [](const StreamId& id, const std::pair<StreamId, quint64>& entry) {
                             return id < entry.first;
                         });
    return std::prev(after)->second;
}

std::optional<RedisDirectoryStore::StreamId>
RedisDirectoryStore::PositionAt(quint64 sequence) const {
    // The newest change whose state the list at sequence already shows.
    auto after = std::upper_bound(m_ids.begin(), m_ids.end(), sequence,
                                  [](quint64 value, const std::pair<StreamId, quint64>& entry) {
                                      return value < entry.second;
                                  });
    if (after == m_ids.begin()) return std::nullopt;
    return std::prev(after)->first;
}

void RedisDirectoryStore::Expire(qint64) {
    const qint64 now = Now();
    if (now - m_lastPruneMs >= 1000) {
        m_lastPruneMs = now;
        // Offline records and change ids past the retain window are forgotten here as in Redis.
        m_mirror->Expire(now);
        const quint64 oldest =
            quint64(qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch() - m_settings.retainMs));
        while (m_ids.size() > 1 && m_ids.front().first.ms < oldest)
            m_ids.pop_front();
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (now - it->seenMs > m_settings.retainMs) {
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_remembered.begin(); it != m_remembered.end();) {
            if (now - *it > m_settings.expireMs) {
                it = m_remembered.erase(it);
            } else {
                ++it;
            }
        }
    }
    const qint64 tick = qBound(qint64(50), m_settings.expireMs / 10, qint64(1000));
    // (A timer of the same period may come a little early: three quarters of it will do.)
    if (m_state != State::Ready || m_expiring || now - m_lastExpireMs < tick * 3 / 4 ||
        m_readySince.elapsed() < qMin<qint64>(m_settings.expiryGraceMs, m_settings.expireMs / 4)) {
        return;
    }
    m_lastExpireMs = now;
    m_expiring = true;
    const qint64 leaseMs = qMax<qint64>(3000, 5 * tick);
    const bool sent = Eval(
        m_expire, {Key("lease"), Key("online"), Key("seen"), Key("changes"), Key("last")},
        {m_processId, QByteArray::number(leaseMs), QByteArray::number(m_settings.expireMs),
         QByteArray::number(m_settings.retainMs), QByteArray::number(kExpireBatch)},
        [this](const redisReply* reply) {
            m_expiring = false;
            if (reply && reply->type == REDIS_REPLY_ERROR) LogError("RedisDirectoryStore/Expire");
            // A full batch: more are due at once.
            if (reply && reply->type == REDIS_REPLY_INTEGER && reply->integer >= kExpireBatch) {
                m_lastExpireMs = -1000000;
            }
        });
    if (!sent) m_expiring = false;
}

// Keep-alives refused while Redis was lost count as seen at the time they came, for users
// still online.
void RedisDirectoryStore::FlushRemembered() {
    if (m_remembered.isEmpty()) return;
    QList<QByteArray> args;
    const qint64 now = Now();
    for (auto it = m_remembered.constBegin(); it != m_remembered.constEnd(); ++it) {
        args << it.key() << QByteArray::number(qMax<qint64>(0, now - it.value()));
        if (args.size() >= 2 * kFlushBatch) {
            Eval(m_flush, {Key("seen")}, args, nullptr);
            args.clear();
        }
    }
    if (!args.isEmpty()) Eval(m_flush, {Key("seen")}, args, nullptr);
    m_remembered.clear();
}

QList<QByteArray> RedisDirectoryStore::AttemptKeys(const QByteArray& source,
                                                   const QByteArray& nick) const {
    return {Key("try:a:" + source), Key("try:n:" + nick), Key("owners")};
}

QList<QByteArray> RedisDirectoryStore::Limits() const {
    const LoginThrottle::Limit& address = m_settings.loginsPerAddress;
    const LoginThrottle::Limit& nick = m_settings.guessesPerNick;
    return {QByteArray::number(address.burst, 'g', 17),
            QByteArray::number(address.perSecond, 'g', 17), QByteArray::number(nick.burst, 'g', 17),
            QByteArray::number(nick.perSecond, 'g', 17)};
}

void RedisDirectoryStore::TakeAttempt(const QByteArray& source, const QByteArray& nick,
                                      std::function<void(AttemptResult)> done) {
    // A store that cannot count attempts lets none through.
    if (m_state != State::Ready) {
        done({Attempt::Unavailable, 0});
        return;
    }
    auto answer = [done](const redisReply* reply) {
        if (IsError(reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1 ||
            reply->element[0]->type != REDIS_REPLY_INTEGER) {
            if (reply) LogError("RedisDirectoryStore/TakeAttempt");
            done({Attempt::Unavailable, 0});
            return;
        }
        if (reply->element[0]->integer == 1) {
            done({Attempt::Allowed, 0});
            return;
        }
        long long wait = 1;
        if (reply->elements > 1 && reply->element[1]->type == REDIS_REPLY_INTEGER)
            wait = reply->element[1]->integer;
        done({Attempt::Refused, int(qBound<long long>(1, wait, 365LL * 24 * 3600))});
    };
    QList<QByteArray> args = {source, nick};
    args << Limits();
    if (!Eval(m_takeAttempt, AttemptKeys(source, nick), args, answer)) answer(nullptr);
}

void RedisDirectoryStore::RefundAttempt(const QByteArray& source, const QByteArray& nick,
                                        bool address) {
    // Lost with Redis: the attempt then stays counted, which errs on the safe side.
    if (m_state != State::Ready) return;
    QList<QByteArray> args = {source, nick};
    args << Limits() << (address ? "1" : "0");
    Eval(m_refundAttempt, AttemptKeys(source, nick), args, nullptr);
}

void RedisDirectoryStore::AttemptSucceeded(const QByteArray& source, const QByteArray& nick) {
    if (m_state != State::Ready) return;
    Eval(m_attemptSucceeded, {Key("try:n:" + nick), Key("owners")}, {source, nick}, nullptr);
}
