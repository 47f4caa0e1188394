#include "DirectoryServer.h"

#include "FileSender.h"
#include "MemoryDirectoryStore.h"
#include "RedisDirectoryStore.h"

#include "base/ErrorLog.h"
#include "library/ZipService.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace {

using StatusCode = QHttpServerResponder::StatusCode;

constexpr qint64 kMaxStaticFileBytes = 64LL * 1024 * 1024;
// Bodies from this size on go to the socket by reference (Qt's write buffer shares a QByteArray
// of at least its chunk size, 16 KiB, rather than copying it).
constexpr qsizetype kSharedBodyBytes = 16 * 1024;
// An answer's first write: its head and as much of its body as fills one TLS record. Accepted
// connections send without delay, so a head written alone would leave as a packet (and a record)
// of its own.
constexpr qsizetype kFirstWriteBytes = 16 * 1024;
// Static files are kept in memory and looked at on disk again at most this often.
constexpr qint64 kStaticCheckMs = 1000;
constexpr qint64 kMaxCachedFileBytes = 4LL * 1024 * 1024;
constexpr qint64 kMaxStaticCacheBytes = 64LL * 1024 * 1024;

// The bytes of body from offset on, sharing its storage instead of copying it: the socket's
// buffer then holds one more reference to a large body that many answers send.
QByteArray SharedTail(QByteArray body, qsizetype offset) {
    QByteArray::DataPointer tail = std::move(body.data_ptr());
    tail.ptr += offset;
    tail.size -= offset;
    return QByteArray(std::move(tail));
}

QByteArray ReasonPhrase(StatusCode status) {
    switch (status) {
    case StatusCode::Ok:
        return "OK";
    case StatusCode::PartialContent:
        return "Partial Content";
    case StatusCode::BadRequest:
        return "Bad Request";
    case StatusCode::Forbidden:
        return "Forbidden";
    case StatusCode::NotFound:
        return "Not Found";
    case StatusCode::MethodNotAllowed:
        return "Method Not Allowed";
    case StatusCode::RequestRangeNotSatisfiable:
        return "Range Not Satisfiable";
    case StatusCode::TooManyRequests:
        return "Too Many Requests";
    case StatusCode::InternalServerError:
        return "Internal Server Error";
    case StatusCode::ServiceUnavailable:
        return "Service Unavailable";
    default:
        return {};
    }
}

QByteArray ContentType(const QString& fileName) {
    static const QHash<QString, QByteArray> types = {
        {"txt", "text/plain"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},
        {"ini", "text/plain"},
        {"dat", "application/octet-stream"},
    };
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return types.value(suffix, "application/octet-stream");
}

} // namespace

DirectoryServer::DirectoryServer(const DirectoryServerOptions& options, QObject* parent)
    : QAbstractHttpServer(parent), m_options(options),
      m_catalogue(options.musicDir, options.catalogueRefreshMs) {
    m_clock.start();
    const qint64 expireMs = qint64(qMax(1, options.expireSeconds)) * 1000;
    if (options.redisUrl.isEmpty()) {
        m_store = std::make_unique<MemoryDirectoryStore>(
            QDir(options.dataDir).filePath("users.sqlite"), options.hashIterations, expireMs,
            m_clock, options.loginsPerAddress, options.guessesPerNick);
    } else {
        RedisDirectoryStore::Settings settings;
        settings.url = options.redisUrl;
        settings.expireMs = expireMs;
        settings.iterations = options.hashIterations;
        settings.timeoutMs = options.redisTimeoutMs;
        settings.loginsPerAddress = options.loginsPerAddress;
        settings.guessesPerNick = options.guessesPerNick;
        m_store = std::make_unique<RedisDirectoryStore>(settings);
    }
    m_expireTimer.setInterval(int(qBound<qint64>(50LL, expireMs / 10, 1000LL)));
    m_builders.setMaxThreadCount(1);
    m_hashers.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    connect(&m_expireTimer, &QTimer::timeout, this, [this] { OnExpireTimer(); });
}

DirectoryServer::~DirectoryServer() {
    // The workers' answers are queued to this object; none may arrive at a dead one.
    m_hashers.waitForDone();
    m_builders.waitForDone();
    // The store goes before the members its callbacks would reach.
    m_store.reset();
}

bool DirectoryServer::Start(QString* error) {
    m_storeUnreachable = false;
    // The error log lives in the data folder, and so does the memory store's user database.
    if ((m_options.redisUrl.isEmpty() || !m_options.dataDir.isEmpty()) &&
        (m_options.dataDir.isEmpty() || !QDir().mkpath(m_options.dataDir))) {
        if (error)
            *error = QStringLiteral("cannot create the data folder %1").arg(m_options.dataDir);
        return false;
    }
    switch (m_store->Open(error)) {
    case DirectoryStore::OpenResult::Ok:
        break;
    case DirectoryStore::OpenResult::Unreachable:
        m_storeUnreachable = true;
        return false;
    case DirectoryStore::OpenResult::Failed:
        return false;
    }
    m_wwwRoot.clear();
    if (!m_options.wwwDir.isEmpty()) {
        const QFileInfo root(m_options.wwwDir);
        if (root.isDir()) m_wwwRoot = root.canonicalFilePath();
    }

    ConnectionLimits limits;
    limits.idleTimeoutMs = m_options.idleTimeoutMs;
    limits.requestDeadlineMs = m_options.requestDeadlineMs;
    limits.maxConnections = m_options.maxConnections;
    limits.maxConnectionsPerSource = m_options.maxConnectionsPerSource;
    limits.maxConnectionsPerNetwork = m_options.maxConnectionsPerNetwork;
    limits.maxRequestBytes = kMaxRequestBytes;
    if (m_options.listenPlain) {
        auto* tcp = new GuardedTcpServer(limits, this);
        tcp->SetProxySources(m_options.proxySources);
        tcp->setListenBacklogSize(m_options.listenBacklog);
        if (!tcp->listen(m_options.address, m_options.port)) {
            if (error) *error = tcp->errorString();
            delete tcp;
            return false;
        }
        m_port = tcp->serverPort();
        m_listener = tcp;
        bind(tcp);
    }
    if (!m_options.tlsCertFile.isEmpty() && !StartTls(limits, error)) return false;
    if (!m_listener) {
        if (error) *error = QStringLiteral("neither a plain nor a TLS port to listen on");
        return false;
    }
    m_expireTimer.start();
    return true;
}

bool DirectoryServer::StartTls(const ConnectionLimits& limits, QString* error) {
    auto* tls = new TlsListener(limits, this);
    tls->SetSharedContext(m_options.tlsSharedContext);
    QString reason;
    if (!tls->LoadCertificate(m_options.tlsCertFile, m_options.tlsKeyFile, &reason)) {
        if (error) *error = reason;
        delete tls;
        return false;
    }
    // One set of places for both ports: a second port is no second allowance.
    if (m_listener) tls->ShareLimitsWith(m_listener);
    tls->SetProxySources(m_options.proxySources);
    tls->setListenBacklogSize(m_options.listenBacklog);
    if (!tls->listen(m_options.tlsAddress, m_options.tlsPort)) {
        if (error) *error = tls->errorString();
        delete tls;
        return false;
    }
    m_tlsPort = tls->serverPort();
    m_tlsListener = tls;
    if (!m_listener) m_listener = tls;
    bind(tls);
    return true;
}

bool DirectoryServer::ReloadCertificate(QString* error) {
    if (!m_tlsListener) {
        if (error) *error = QStringLiteral("no TLS port");
        return false;
    }
    return m_tlsListener->Reload(error);
}

QByteArray DirectoryServer::Dotted(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toLatin1();
    return address.toString().toLatin1();
}

int DirectoryServer::ConnectionCount() const {
    return m_listener ? m_listener->ConnectionCount() : 0;
}

qint64 DirectoryServer::Evictions() const {
    return m_listener ? m_listener->Evictions() : 0;
}

qint64 DirectoryServer::LargestWriteBuffer() const {
    qint64 largest = 0;
    for (const GuardedTcpServer* listener :
         {m_listener.data(), static_cast<GuardedTcpServer*>(m_tlsListener.data())}) {
        if (!listener || (listener == m_tlsListener && m_listener == m_tlsListener)) continue;
        for (const QTcpSocket* socket :
             listener->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            largest = qMax(largest, socket->bytesToWrite());
        }
    }
    return largest;
}

void DirectoryServer::OnExpireTimer() {
    m_store->Expire(Now());
    // The blocks of a large list that changed are deflated here, a bounded amount at a time,
    // so that logins find them ready.
    if (m_options.listPrepareBytes > 0 && m_store->Available() &&
        m_store->View().OnlineCount() > m_options.syncListUsers) {
        m_store->View().PrepareFullList(m_options.listZipLevel, m_options.listPrepareBytes);
    }
}

DirectoryServer::Answer DirectoryServer::Text(StatusCode status, const QByteArray& text) {
    Answer answer;
    answer.status = status;
    answer.contentType = "text/plain";
    answer.body = text + '\n';
    return answer;
}

// The same bytes a responder writes, plus the Connection header where the answer's fate
// differs from the version's default.
void DirectoryServer::Send(QTcpSocket* socket, bool keepAlive, const Answer& answer) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    const ConnectionGuard* guard = ConnectionGuard::Of(socket);
    // Its time ran out while the request was under way: this answer is its last.
    if (guard && guard->TimeOver()) keepAlive = false;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(int(answer.status));
    const QByteArray reason = ReasonPhrase(answer.status);
    if (!reason.isEmpty()) out += ' ' + reason;
    out += "\r\nContent-Type: " + answer.contentType + "\r\n";
    for (const auto& header : answer.headers)
        out += header.first + ": " + header.second + "\r\n";
    const qint64 length = answer.file ? answer.fileLength : answer.body.size();
    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (!keepAlive) {
        out += "Connection: close\r\n";
    } else if (guard && guard->IsHttp10()) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (answer.file) {
        // The head leaves with the file's first piece. The sender closes the connection after
        // the file when it is not kept alive.
        new FileSender(socket, std::move(out), answer.file, answer.fileLength, keepAlive);
        return;
    }
    const qsizetype lead = qMax<qsizetype>(0, kFirstWriteBytes - out.size());
    if (answer.body.size() - lead >= kSharedBodyBytes) {
        // A large body (a zipped list, a cached file): its first bytes are copied behind the
        // head, and the socket's buffer keeps a reference to the rest instead of a copy.
        out.append(answer.body.constData(), lead);
        socket->write(out);
        socket->write(SharedTail(answer.body, lead));
    } else {
        out += answer.body;
        socket->write(out);
    }
    // Closing flushes what is queued first.
    if (!keepAlive) socket->disconnectFromHost();
}

bool DirectoryServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    ConnectionGuard* guard = ConnectionGuard::Of(socket);
    bool keepAlive = true;
    if (guard) {
        guard->RequestTaken();
        keepAlive = guard->KeepAlive(request.headers());
        if (guard->AnswerPending()) {
            // Sent behind a login still hashing: its answer cannot overtake that one. The
            // connection closes after it, which tells the client to send this one again.
            guard->SetCloseAfterAnswer();
            return true;
        }
    }
    if (ReachCheck::IsCheckPath(request.url())) {
        // Answered once the check has run: the connection holds its next request until then.
        if (guard) guard->SetAnswerPending(true);
        m_reach.Start(request.remoteAddress(), socket->localAddress(),
                      LoginRequest::RawQuery(request.url()),
                      [this, socket = QPointer<QTcpSocket>(socket),
                       keepAlive](int status, const QByteArray& body) mutable {
                          if (!socket) return;
                          if (ConnectionGuard* g = ConnectionGuard::Of(socket)) {
                              g->SetAnswerPending(false);
                              if (g->CloseAfterAnswer()) keepAlive = false;
                          }
                          Send(socket, keepAlive, Text(StatusCode(status), body));
                      });
        return true;
    }
    Answer answer;
    bool deferred = false;
    if (request.url().path() == QLatin1String("/healthz")) {
        // For a load balancer's health check: this process can serve logins only while its
        // store answers.
        Send(socket, keepAlive, m_store->Available() ? Text(StatusCode::Ok, "ok") : Unavailable());
        return true;
    }
    switch (LoginRequest::RouteOf(request.url())) {
    case LoginRequest::Route::Login:
        answer = HandleLogin(request, socket, keepAlive, &deferred);
        break;
    case LoginRequest::Route::FirewallLogin:
        answer = HandleFirewallLogin(request);
        break;
    case LoginRequest::Route::CataloguePage:
        answer = ServeCataloguePage(request, socket);
        break;
    case LoginRequest::Route::ShopPage:
        answer = ServeShopPage(request);
        break;
    case LoginRequest::Route::Song:
        answer = ServeSong(request);
        break;
    case LoginRequest::Route::File:
        answer = ServeFile(request);
        break;
    }
    if (!deferred) Send(socket, keepAlive, answer);
    return true;
}

void DirectoryServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    Send(socket, true, Text(StatusCode::NotFound, "not found"));
}

QByteArray DirectoryServer::CurrentListZip(ListZip& list, quint64* sequence) {
    OnlineDirectory& view = m_store->View();
    const quint64 current = view.Sequence();
    const quint64 generation = m_store->ViewGeneration();
    if (list.zip.isEmpty() || list.generation != generation ||
        (list.sequence != current && view.OnlineCount() <= m_options.syncListUsers)) {
        QString error;
        const QByteArray zip = ZipService::BuildArchive({{list.entryName, view.FullList()}},
                                                        m_options.listZipLevel, &error);
        if (zip.isEmpty()) {
            LogError("DirectoryServer/CurrentListZip");
            return {};
        }
        list.zip = zip;
        list.sequence = current;
        list.generation = generation;
    } else if (list.sequence != current &&
               current - list.sequence >= quint64(qMax(1, view.OnlineCount() / 1000))) {
        // A large list that moved enough (until then every request gets the same zip, and the
        // client's next keep-alive brings what changed since): from its deflated blocks when few
        // wait to be deflated again, else the last zip while a new one is built.
        QString error;
        const QByteArray zip =
            m_options.listPrepareBytes > 0 &&
                    view.FullListPendingBytes(m_options.listZipLevel) <= m_options.listPrepareBytes
                ? view.ZippedFullList(list.entryName, m_options.listZipLevel, &error)
                : QByteArray();
        if (zip.isEmpty()) {
            StartBuild(list);
        } else {
            list.zip = zip;
            list.sequence = current;
            list.generation = generation;
        }
    }
    *sequence = list.sequence;
    return list.zip;
}

void DirectoryServer::StartBuild(ListZip& list) {
    if (list.building) {
        list.wanted = true;
        return;
    }
    list.building = true;
    const QByteArray name = list.entryName;
    const QByteArray text = m_store->View().FullList();
    const quint64 sequence = m_store->View().Sequence();
    const quint64 generation = m_store->ViewGeneration();
    const int level = m_options.listZipLevel;
    ListZip* target = &list;
    // The destructor waits for the builders, so the answer never reaches a dead server.
    m_builders.start([this, target, name, text, sequence, generation, level] {
        QString error;
        const QByteArray zip = ZipService::BuildArchive({{name, text}}, level, &error);
        QMetaObject::invokeMethod(
            this,
            [this, target, zip, sequence, generation] {
                OnBuildDone(*target, zip, sequence, generation);
            },
            Qt::QueuedConnection);
    });
}

void DirectoryServer::OnBuildDone(ListZip& list, const QByteArray& zip, quint64 sequence,
                                  quint64 generation) {
    list.building = false;
    if (zip.isEmpty()) {
        LogError("DirectoryServer/OnBuildDone");
    } else if (generation != m_store->ViewGeneration()) {
        // Built from a copy of the list that has been replaced since: its sequence means nothing.
        list.wanted = true;
    } else if (sequence > list.sequence || generation != list.generation) {
        list.zip = zip;
        list.sequence = sequence;
        list.generation = generation;
    }
    if (list.wanted) {
        list.wanted = false;
        if (list.sequence != m_store->View().Sequence() ||
            list.generation != m_store->ViewGeneration()) {
            StartBuild(list);
        }
    }
}

DirectoryServer::Answer DirectoryServer::Unavailable() {
    Answer answer = Text(StatusCode::ServiceUnavailable, "directory unavailable");
    answer.headers = {{"Retry-After", "5"}};
    return answer;
}

DirectoryServer::Answer DirectoryServer::HandleLogin(const QHttpServerRequest& request,
                                                     QTcpSocket* socket, bool keepAlive,
                                                     bool* deferred) {
    *deferred = false;
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    PendingLogin pending;
    pending.login = LoginRequest::ParseLogin(LoginRequest::RawQuery(request.url()));
    switch (pending.login.error) {
    case LoginRequest::Error::None:
        break;
    case LoginRequest::Error::BadNick:
        return Text(StatusCode::BadRequest, "bad nick");
    case LoginRequest::Error::BadRequest:
        return Text(StatusCode::BadRequest, "bad request");
    case LoginRequest::Error::BadSecPass:
        return Text(StatusCode::Forbidden, "forbidden");
    }
    // (A store out of reach answers through TryAdmit, so that it may note the keep-alive.)
    pending.login.user.address = Dotted(request.remoteAddress());
    pending.socket = socket;
    pending.keepAlive = keepAlive;
    pending.source = SourceKey(request.remoteAddress());
    pending.id = ++m_nextLoginId;
    // A request behind this one on the same connection cannot be answered before it.
    if (ConnectionGuard* guard = ConnectionGuard::Of(socket)) guard->SetAnswerPending(true);
    const quint64 id = pending.id;
    m_pendingLogins.insert(id, std::move(pending));
    *deferred = true;
    // An online user's keep-alive proves the password it proved before: no hash.
    TryAdmit(id, true);
    return {};
}

void DirectoryServer::TryAdmit(quint64 id, bool requireCheck) {
    const auto it = m_pendingLogins.constFind(id);
    if (it == m_pendingLogins.constEnd()) return;
    // Copied: the answer may come at once and end the login before Admit returns.
    const UserAnnounce user = it->login.user;
    const QByteArray check = m_store->SessionCheck(user.nick, it->login.password);
    m_store->Admit(user, check, requireCheck, [this, id](DirectoryStore::AdmitResult result) {
        const auto pending = m_pendingLogins.constFind(id);
        if (pending == m_pendingLogins.constEnd()) return;
        switch (result.admission) {
        case DirectoryStore::Admission::NoSession:
            StartPasswordCheck(id);
            break;
        case DirectoryStore::Admission::Unavailable:
            FinishLogin(id, Unavailable());
            break;
        case DirectoryStore::Admission::Admitted: {
            const Answer answer = ListAnswer(pending->login, result.hasPosition);
            // A user online keeps its connection between keep-alives; other requests do not.
            if (answer.status == StatusCode::Ok) {
                if (ConnectionGuard* guard = ConnectionGuard::Of(pending->socket))
                    guard->LoginAnswered();
            }
            FinishLogin(id, answer);
            break;
        }
        }
    });
}

void DirectoryServer::StartPasswordCheck(quint64 id) {
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    const QByteArray nick = it->login.user.nick;
    // Before anything costly: a guessing burst waits here without costing a hash. The attempt
    // is taken now, before the nick is looked up, so that parallel guesses cannot all pass while
    // their lookups run; it is given back where it turns out to cost nothing.
    m_store->TakeAttempt(it->source, nick, [this, id, nick](DirectoryStore::AttemptResult result) {
        if (!m_pendingLogins.contains(id)) return;
        switch (result.attempt) {
        case DirectoryStore::Attempt::Refused: {
            Answer refusal = Text(StatusCode::TooManyRequests, "too many attempts");
            refusal.headers = {
                {"Retry-After", QByteArray::number(qMax(1, result.retryAfterSeconds))}};
            FinishLogin(id, refusal);
            return;
        }
        case DirectoryStore::Attempt::Unavailable:
            FinishLogin(id, Unavailable());
            return;
        case DirectoryStore::Attempt::Allowed:
            break;
        }
        m_store->Find(nick, [this, id](UserStore::Lookup lookup, const UserStore::Record& record) {
            OnLookup(id, lookup, record);
        });
    });
}

void DirectoryServer::OnLookup(quint64 id, UserStore::Lookup lookup,
                               const UserStore::Record& record) {
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    const QByteArray nick = it->login.user.nick;
    const QByteArray source = it->source;
    switch (lookup) {
    case UserStore::Lookup::Failed:
        m_store->RefundAttempt(source, nick, true);
        FinishLogin(id, Text(StatusCode::ServiceUnavailable, "user database unavailable"));
        return;
    case UserStore::Lookup::Found:
        it->registering = false;
        it->record = record;
        if (record.iterations <= 0) {
            FinishLogin(id, Text(StatusCode::Forbidden, "wrong password"));
            return;
        }
        StartHash(id);
        return;
    case UserStore::Lookup::Missing:
        // Only registered nicks have a bucket of guesses.
        m_store->RefundAttempt(source, nick, false);
        // New nicks must not pass for someone else's: no blanks at the ends, plain ASCII,
        // nothing that reads the same as a registered nick.
        if (!LoginRequest::IsValidNewNick(nick)) {
            m_store->RefundAttempt(source, QByteArray(), true);
            FinishLogin(id, Text(StatusCode::BadRequest, "bad nick"));
            return;
        }
        m_store->HasLookalike(nick, [this, id](bool taken) {
            const auto again = m_pendingLogins.find(id);
            if (again == m_pendingLogins.end()) return;
            if (taken) {
                m_store->RefundAttempt(again->source, QByteArray(), true);
                FinishLogin(id, Text(StatusCode::BadRequest, "nick taken"));
                return;
            }
            again->registering = true;
            again->record = m_store->NewRecord();
            StartHash(id);
        });
        return;
    }
}

void DirectoryServer::StartHash(quint64 id) {
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    if (m_pendingHashes >= m_options.maxPendingHashes) {
        m_store->RefundAttempt(it->source, it->registering ? QByteArray() : it->login.user.nick,
                               true);
        Answer refusal = Text(StatusCode::ServiceUnavailable, "busy");
        refusal.headers = {{"Retry-After", "5"}};
        FinishLogin(id, refusal);
        return;
    }
    const QByteArray password = it->login.password;
    const QByteArray salt = it->record.salt;
    const int iterations = it->record.iterations;
    it->hashing = true;
    ++m_pendingHashes;
    // The hash is the slow part: it runs on a worker so that the event loop keeps serving.
    m_hashers.start([this, id, password, salt, iterations] {
        const QByteArray derived = UserStore::DeriveHash(password, salt, iterations);
        QMetaObject::invokeMethod(
            this, [this, id, derived] { OnHashDone(id, derived); }, Qt::QueuedConnection);
    });
}

void DirectoryServer::OnHashDone(quint64 id, const QByteArray& derived) {
    --m_pendingHashes;
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    it->hashing = false;
    if (derived.isEmpty()) {
        LogError("DirectoryServer/OnHashDone");
        FinishLogin(id, Text(StatusCode::ServiceUnavailable, "user database unavailable"));
        return;
    }
    if (it->registering) {
        it->record.hash = derived;
        const QByteArray nick = it->login.user.nick;
        const UserStore::Record record = it->record;
        m_store->Register(nick, record, [this, id](DirectoryStore::Registration registration) {
            OnRegistered(id, registration);
        });
        return;
    }
    if (!UserStore::SameBytes(derived, it->record.hash)) {
        FinishLogin(id, Text(StatusCode::Forbidden, "wrong password"));
        return;
    }
    OnRegistered(id, DirectoryStore::Registration::Registered);
}

void DirectoryServer::OnRegistered(quint64 id, DirectoryStore::Registration registration) {
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    switch (registration) {
    case DirectoryStore::Registration::Registered:
        break;
    case DirectoryStore::Registration::Lookalike:
        FinishLogin(id, Text(StatusCode::BadRequest, "nick taken"));
        return;
    case DirectoryStore::Registration::Failed:
        FinishLogin(id, Text(StatusCode::ServiceUnavailable, "user database unavailable"));
        return;
    case DirectoryStore::Registration::Taken:
        // Registered by another request while this one hashed: check against that one.
        if (it->retries++ > 0) {
            FinishLogin(id, Text(StatusCode::ServiceUnavailable, "busy"));
            return;
        }
        StartPasswordCheck(id);
        return;
    }
    m_store->AttemptSucceeded(it->source, it->login.user.nick);
    // A client that left is not marked online: it never saw the list it would be counted on.
    if (!it->socket || it->socket->state() != QAbstractSocket::ConnectedState) {
        m_pendingLogins.erase(it);
        return;
    }
    TryAdmit(id, false);
}

void DirectoryServer::FinishLogin(quint64 id, const Answer& answer) {
    const auto it = m_pendingLogins.find(id);
    if (it == m_pendingLogins.end()) return;
    const PendingLogin pending = std::move(*it);
    m_pendingLogins.erase(it);
    QTcpSocket* socket = pending.socket;
    if (!socket) return;
    bool keepAlive = pending.keepAlive;
    if (ConnectionGuard* guard = ConnectionGuard::Of(socket)) {
        guard->SetAnswerPending(false);
        if (guard->CloseAfterAnswer()) keepAlive = false;
    }
    Send(socket, keepAlive, answer);
}

DirectoryServer::Answer DirectoryServer::ListAnswer(const LoginRequest::Login& login,
                                                    bool hasPosition) {
    const UserAnnounce& user = login.user;
    OnlineDirectory& view = m_store->View();
    QByteArray zip;
    if (login.update && hasPosition) {
        QString error;
        zip = view.ZippedChangesFor(user.nick, m_options.listZipLevel, &error);
        if (!zip.isEmpty()) m_store->SavePosition(user.nick, view.Sequence());
    } else {
        // A login, or a keep-alive the directory has no position for: the whole list.
        quint64 sequence = 0;
        zip = CurrentListZip(login.update ? m_changesZip : m_usersZip, &sequence);
        if (!zip.isEmpty()) m_store->SavePosition(user.nick, sequence);
    }
    if (zip.isEmpty()) {
        LogError("DirectoryServer/HandleLogin");
        return Text(StatusCode::InternalServerError, "cannot build the list");
    }
    Answer answer;
    answer.contentType = "application/zip";
    answer.body = zip;
    return answer;
}

void DirectoryServer::Preload(const QList<UserAnnounce>& users, const QByteArray& password) {
    // A bounded number in flight: a shared store's connection would otherwise queue them all.
    constexpr int kWindow = 256;
    int inFlight = 0;
    for (const UserAnnounce& user : users) {
        while (inFlight >= kWindow)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ++inFlight;
        m_store->Admit(user, m_store->SessionCheck(user.nick, password), false,
                       [&inFlight](DirectoryStore::AdmitResult) { --inFlight; });
    }
    while (inFlight > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Everyone holds the list as it stands once all are in. Written a window at a time, the
    // next once the store has answered, and all written before the first request: a shared
    // store given them at once would hold them all queued (at a million users most of the
    // memory of the process, never given back whole once freed).
    const quint64 sequence = m_store->View().Sequence();
    for (const UserAnnounce& user : users) {
        while (m_store->WritesWaiting() >= kWindow)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        m_store->SavePosition(user.nick, sequence);
    }
    while (m_store->WritesWaiting() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

DirectoryServer::Answer DirectoryServer::HandleFirewallLogin(const QHttpServerRequest& request) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    if (!LoginRequest::IsFirewallQuery(LoginRequest::RawQuery(request.url())))
        return Text(StatusCode::BadRequest, "bad request");
    if (!m_store->Available()) return Unavailable();
    m_store->Expire(Now());
    quint64 sequence = 0;
    const QByteArray zip = CurrentListZip(m_usersZip, &sequence);
    if (zip.isEmpty()) return Text(StatusCode::InternalServerError, "cannot build the list");
    Answer answer;
    answer.contentType = "application/zip";
    answer.body = zip;
    return answer;
}

DirectoryServer::Answer DirectoryServer::ServeFile(const QHttpServerRequest& request) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    const Answer notFound = Text(StatusCode::NotFound, "not found");
    if (m_wwwRoot.isEmpty()) return notFound;
    // Each segment is decoded on its own, so an encoded "/" or ".." cannot climb out of the
    // folder; hidden names, backslashes and NUL are never served.
    const QByteArray encodedPath = request.url().path(QUrl::FullyEncoded).toLatin1();
    QStringList segments;
    for (const QByteArray& raw : encodedPath.split('/')) {
        if (raw.isEmpty()) continue;
        const QByteArray segment = QByteArray::fromPercentEncoding(raw);
        if (segment.startsWith('.') || segment.contains('/') || segment.contains('\\') ||
            segment.contains('\0')) {
            return notFound;
        }
        segments << QString::fromUtf8(segment);
    }
    QString relative = segments.join('/');
    const qint64 now = Now();
    const auto cached = m_staticFiles.constFind(relative);
    if (cached != m_staticFiles.constEnd() && now - cached->checkedMs < kStaticCheckMs) {
        Answer answer;
        answer.contentType = cached->contentType;
        answer.body = cached->body;
        return answer;
    }
    QFileInfo info(m_wwwRoot + '/' + relative);
    if (info.isDir()) info = QFileInfo(info.absoluteFilePath() + "/index.html");
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(m_wwwRoot + '/') || !info.isFile() ||
        info.size() > kMaxStaticFileBytes) {
        return notFound;
    }
    // The songs go out only as songs, a piece at a time, never read whole as a static file.
    const QString musicRoot = m_catalogue.CanonicalRoot();
    if (!musicRoot.isEmpty() && canonical.startsWith(musicRoot + '/')) return notFound;
    // Unchanged since it was cached: no need to read it again.
    if (cached != m_staticFiles.constEnd() && cached->canonical == canonical &&
        cached->size == info.size() && cached->modified == info.lastModified()) {
        m_staticFiles[relative].checkedMs = now;
        Answer answer;
        answer.contentType = cached->contentType;
        answer.body = cached->body;
        return answer;
    }
    auto file = std::make_shared<QFile>(canonical);
    if (!file->open(QIODevice::ReadOnly)) return notFound;
    // The size of the file opened, which may have been replaced since it was looked at.
    const qint64 size = file->size();
    if (size > kMaxStaticFileBytes) return notFound;
    Answer answer;
    answer.contentType = ContentType(canonical);
    if (size > kMaxCachedFileBytes) {
        // Too large to keep: sent from the file a piece at a time as the connection takes it, so
        // that clients asking for it and never reading cost a few pieces each, not the file.
        if (cached != m_staticFiles.constEnd()) {
            m_staticCacheBytes -= cached->body.size();
            m_staticFiles.remove(relative);
        }
        answer.file = file;
        answer.fileLength = size;
        return answer;
    }
    answer.body = file->read(size);
    if (answer.body.size() == info.size() && info.size() <= kMaxCachedFileBytes) {
        if (cached != m_staticFiles.constEnd()) m_staticCacheBytes -= cached->body.size();
        if (m_staticCacheBytes + answer.body.size() > kMaxStaticCacheBytes) {
            m_staticFiles.clear();
            m_staticCacheBytes = 0;
        }
        m_staticFiles.insert(relative, {answer.body, answer.contentType, canonical, info.size(),
                                        info.lastModified(), now});
        m_staticCacheBytes += answer.body.size();
    }
    return answer;
}

QByteArray DirectoryServer::LinkBase(const QHttpServerRequest& request, QTcpSocket* socket) {
    // Written into the pages as it stands: only a plain name or address and a port.
    static const QRegularExpression plainHost(
        QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$"));
    // A page fetched over TLS links its songs over TLS too.
    const QByteArray scheme = qobject_cast<QSslSocket*>(socket) ? "https://" : "http://";
    const QByteArray host = request.value("Host").trimmed();
    if (!host.isEmpty() && host.size() <= 255 &&
        plainHost.match(QString::fromLatin1(host)).hasMatch()) {
        return scheme + host;
    }
    QByteArray address = Dotted(socket->localAddress());
    if (address.contains(':')) address = '[' + address + ']';
    return scheme + address + ':' + QByteArray::number(socket->localPort());
}

DirectoryServer::Answer DirectoryServer::ServeCataloguePage(const QHttpServerRequest& request,
                                                            QTcpSocket* socket) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    const CatalogueRequest::Search search =
        CatalogueRequest::ParseSearch(LoginRequest::RawQuery(request.url()));
    if (!search.ok) return Text(StatusCode::BadRequest, "bad page number");
    Answer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = CataloguePages::Results(m_catalogue.Matching(search.query), search.query,
                                          search.page, LinkBase(request, socket));
    return answer;
}

DirectoryServer::Answer DirectoryServer::ServeShopPage(const QHttpServerRequest& request) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    const QString query = CatalogueRequest::ParseShopQuery(LoginRequest::RawQuery(request.url()));
    Answer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = CataloguePages::Shop(m_catalogue.MatchingAllWords(query), query);
    return answer;
}

DirectoryServer::Answer DirectoryServer::ServeSong(const QHttpServerRequest& request) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        Answer answer = Text(StatusCode::MethodNotAllowed, "method not allowed");
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    const Answer notFound = Text(StatusCode::NotFound, "not found");
    const QString name =
        CatalogueRequest::SongName(request.url().path(QUrl::FullyEncoded).toLatin1());
    const QString path = name.isEmpty() ? QString() : m_catalogue.PathOf(name);
    if (path.isEmpty()) return notFound;
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) return notFound;
    const qint64 size = file->size();

    Answer answer;
    answer.contentType = "audio/mpeg";
    answer.headers = {{"Accept-Ranges", "bytes"}};
    qint64 first = 0;
    qint64 length = size;
    const QByteArray range = request.value("Range");
    switch (range.isEmpty() ? CatalogueRequest::Range::None
                            : CatalogueRequest::ParseRange(range, size, &first, &length)) {
    case CatalogueRequest::Range::None:
        first = 0;
        length = size;
        break;
    case CatalogueRequest::Range::Part:
        answer.status = StatusCode::PartialContent;
        answer.headers << qMakePair(QByteArray("Content-Range"),
                                    "bytes " + QByteArray::number(first) + '-' +
                                        QByteArray::number(first + length - 1) + '/' +
                                        QByteArray::number(size));
        break;
    case CatalogueRequest::Range::Unsatisfiable: {
        Answer refusal = Text(StatusCode::RequestRangeNotSatisfiable, "range not satisfiable");
        refusal.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)}};
        return refusal;
    }
    }
    if (length > 0 && !file->seek(first)) return notFound;
    answer.file = file;
    answer.fileLength = length;
    return answer;
}
