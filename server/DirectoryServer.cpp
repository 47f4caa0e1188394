#include "DirectoryServer.h"

#include "app/Crypt.h"
#include "app/ErrorLog.h"
#include "library/ZipService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <climits>

namespace {

using StatusCode = QHttpServerResponder::StatusCode;

constexpr int kMaxPasswordBytes = 64;
constexpr qint64 kMaxStaticFileBytes = 64LL * 1024 * 1024;

// Accepts connections and keeps each one within limits: a connection that sends more than a
// request's worth of text without being answered, or sits idle, is closed, and so is one beyond
// the connection cap. The HTTP layer connects its own handlers after ours, so ours see each
// chunk before it is consumed.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(int idleTimeoutMs, int maxConnections, QObject* parent)
        : QTcpServer(parent), m_idleTimeoutMs(idleTimeoutMs), m_maxConnections(maxConnections) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (m_connections >= m_maxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++m_connections;
        connect(socket, &QAbstractSocket::disconnected, this, [this] { --m_connections; });

        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_idleTimeoutMs);
        auto pending = std::make_shared<qint64>(0);
        QPointer<QTcpSocket> guarded(socket);
        auto closeLater = [guarded] {
            if (!guarded) return;
            QMetaObject::invokeMethod(
                guarded,
                [guarded] {
                    if (guarded) guarded->abort();
                },
                Qt::QueuedConnection);
        };
        connect(idle, &QTimer::timeout, socket, closeLater);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, idle, pending, closeLater] {
            idle->start();
            *pending += socket->bytesAvailable();
            if (*pending > DirectoryServer::kMaxRequestBytes) closeLater();
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [idle, pending](qint64) {
            idle->start();
            *pending = 0;
        });
        idle->start();
        addPendingConnection(socket);
    }

private:
    int m_idleTimeoutMs;
    int m_maxConnections;
    int m_connections = 0;
};

QByteArray DecodeValue(const QByteArray& value) {
    return QByteArray::fromPercentEncoding(value);
}

// The query as key/value pairs, each percent-decoded on its own; the first of a repeated key
// wins. Pieces without "=" count as keys with an empty value.
struct Query {
    QList<QPair<QByteArray, QByteArray>> pairs;

    explicit Query(const QByteArray& raw) {
        for (const QByteArray& piece : raw.split('&')) {
            if (piece.isEmpty()) continue;
            const qsizetype eq = piece.indexOf('=');
            const QByteArray key = DecodeValue(eq < 0 ? piece : piece.left(eq));
            const QByteArray value = eq < 0 ? QByteArray() : DecodeValue(piece.mid(eq + 1));
            pairs.append({key, value});
        }
    }
    bool Has(const QByteArray& key) const {
        for (const auto& pair : pairs) {
            if (pair.first == key) return true;
        }
        return false;
    }
    QByteArray Value(const QByteArray& key) const {
        for (const auto& pair : pairs) {
            if (pair.first == key) return pair.second;
        }
        return {};
    }
};

// A decimal number of 1..10 digits in min..max; anything else is refused.
bool ParseNumber(const QByteArray& text, qint64 min, qint64 max, int* out) {
    if (text.isEmpty() || text.size() > 10) return false;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) return false;
    *out = static_cast<int>(value);
    return true;
}

QByteArray RawQuery(const QHttpServerRequest& request) {
    return request.url().query(QUrl::FullyEncoded).toLatin1();
}

QByteArray DottedAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toLatin1();
    return address.toString().toLatin1();
}

bool WantsClose(const QHttpServerRequest& request) {
    for (const auto& header : request.headers()) {
        if (header.first.compare("connection", Qt::CaseInsensitive) == 0 &&
            header.second.toLower().contains("close")) {
            return true;
        }
    }
    return false;
}

void WriteText(QHttpServerResponder& responder, StatusCode status, const QByteArray& text) {
    responder.write(text + '\n', "text/plain", status);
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
      m_directory(qint64(qMax(1, options.expireSeconds)) * 1000) {
    m_clock.start();
    m_sessionSecret.resize(32);
    QRandomGenerator::system()->generate(m_sessionSecret.begin(), m_sessionSecret.end());
    const qint64 expireMs = qint64(qMax(1, options.expireSeconds)) * 1000;
    m_expireTimer.setInterval(int(qBound<qint64>(50LL, expireMs / 10, 1000LL)));
    m_builders.setMaxThreadCount(1);
    connect(&m_expireTimer, &QTimer::timeout, this, [this] { OnExpireTimer(); });
}

DirectoryServer::~DirectoryServer() {
    m_builders.waitForDone();
}

bool DirectoryServer::Start(QString* error) {
    if (m_options.dataDir.isEmpty() || !QDir().mkpath(m_options.dataDir)) {
        if (error)
            *error = QStringLiteral("cannot create the data folder %1").arg(m_options.dataDir);
        return false;
    }
    m_store = std::make_unique<UserStore>(QDir(m_options.dataDir).filePath("users.sqlite"),
                                          m_options.hashIterations);
    QString storeError;
    if (!m_store->Open(&storeError)) {
        if (error) *error = QStringLiteral("cannot open the user database: %1").arg(storeError);
        return false;
    }
    m_wwwRoot.clear();
    if (!m_options.wwwDir.isEmpty()) {
        const QFileInfo root(m_options.wwwDir);
        if (root.isDir()) m_wwwRoot = root.canonicalFilePath();
    }

    auto* tcp = new GuardedTcpServer(m_options.idleTimeoutMs, m_options.maxConnections, this);
    if (!tcp->listen(m_options.address, m_options.port)) {
        if (error) *error = tcp->errorString();
        delete tcp;
        return false;
    }
    m_port = tcp->serverPort();
    bind(tcp);
    m_expireTimer.start();
    return true;
}

bool DirectoryServer::IsValidSecPass(const QByteArray& value) {
    static const QByteArray plain = QByteArrayLiteral("qvx");
    static const QByteArray scrambled = EnCrypt(plain);
    return value == plain || value == scrambled;
}

bool DirectoryServer::IsValidNick(const QByteArray& nick) {
    if (nick.isEmpty() || nick.size() > 8) return false;
    for (const char c : nick) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127 || c == '#' || c == '>' || c == '|') return false;
    }
    return true;
}

QByteArray DirectoryServer::SessionCheck(const QByteArray& nick, const QByteArray& password) const {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(m_sessionSecret);
    hash.addData(nick);
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(password);
    return hash.result();
}

void DirectoryServer::OnExpireTimer() {
    m_directory.Expire(Now());
}

bool DirectoryServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    const QString path = request.url().path(QUrl::FullyEncoded);
    if (path == QLatin1String("/cgi-bin/login2")) {
        HandleLogin(request, responder);
    } else if (path == QLatin1String("/cgi-bin/login")) {
        HandleFirewallLogin(request, responder);
    } else {
        ServeFile(request, responder);
    }
    // The answer is already queued on the socket; closing flushes it first.
    if (WantsClose(request)) socket->disconnectFromHost();
    return true;
}

void DirectoryServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    WriteText(responder, StatusCode::NotFound, "not found");
}

QByteArray DirectoryServer::CurrentListZip(ListZip& list, quint64* sequence) {
    const quint64 current = m_directory.Sequence();
    if (list.zip.isEmpty() ||
        (list.sequence != current && m_directory.OnlineCount() <= m_options.syncListUsers)) {
        QString error;
        const QByteArray zip = ZipService::BuildArchive({{list.entryName, m_directory.FullList()}},
                                                        m_options.listZipLevel, &error);
        if (zip.isEmpty()) {
            LogError("DirectoryServer/CurrentListZip");
            return {};
        }
        list.zip = zip;
        list.sequence = current;
    } else if (list.sequence != current) {
        StartBuild(list);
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
    const QByteArray text = m_directory.FullList();
    const quint64 sequence = m_directory.Sequence();
    const int level = m_options.listZipLevel;
    ListZip* target = &list;
    // The destructor waits for the builders, so the answer never reaches a dead server.
    m_builders.start([this, target, name, text, sequence, level] {
        QString error;
        const QByteArray zip = ZipService::BuildArchive({{name, text}}, level, &error);
        QMetaObject::invokeMethod(
            this, [this, target, zip, sequence] { OnBuildDone(*target, zip, sequence); },
            Qt::QueuedConnection);
    });
}

void DirectoryServer::OnBuildDone(ListZip& list, const QByteArray& zip, quint64 sequence) {
    list.building = false;
    if (zip.isEmpty()) {
        LogError("DirectoryServer/OnBuildDone");
    } else if (sequence > list.sequence) {
        list.zip = zip;
        list.sequence = sequence;
    }
    if (list.wanted) {
        list.wanted = false;
        if (list.sequence != m_directory.Sequence()) StartBuild(list);
    }
}

void DirectoryServer::HandleLogin(const QHttpServerRequest& request,
                                  QHttpServerResponder& responder) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write("method not allowed\n", {{"Content-Type", "text/plain"}, {"Allow", "GET"}},
                        StatusCode::MethodNotAllowed);
        return;
    }
    const Query query(RawQuery(request));
    UserAnnounce user;
    user.nick = query.Value("user");
    const QByteArray password = query.Value("pass");
    if (!IsValidNick(user.nick)) {
        WriteText(responder, StatusCode::BadRequest, "bad nick");
        return;
    }
    if (password.isEmpty() || password.size() > kMaxPasswordBytes ||
        !ParseNumber(query.Value("song_count"), 0, INT_MAX, &user.songCount) ||
        !ParseNumber(query.Value("song_size"), 0, INT_MAX, &user.sharedMB) ||
        !ParseNumber(query.Value("port"), 1, 65535, &user.port) ||
        !ParseNumber(query.Value("conn_type"), 0, 9, &user.connType)) {
        WriteText(responder, StatusCode::BadRequest, "bad request");
        return;
    }
    if (!IsValidSecPass(query.Value("sec_pass"))) {
        WriteText(responder, StatusCode::Forbidden, "forbidden");
        return;
    }

    const QByteArray check = SessionCheck(user.nick, password);
    if (m_directory.SessionCheck(user.nick) != check) {
        switch (m_store->CheckOrRegister(user.nick, password)) {
        case UserStore::Result::Accepted:
        case UserStore::Result::Registered:
            break;
        case UserStore::Result::WrongPassword:
            WriteText(responder, StatusCode::Forbidden, "wrong password");
            return;
        case UserStore::Result::Failed:
            WriteText(responder, StatusCode::ServiceUnavailable, "user database unavailable");
            return;
        }
    }

    user.address = DottedAddress(request.remoteAddress());
    const qint64 now = Now();
    m_directory.Expire(now);
    m_directory.Refresh(user, now);
    m_directory.SetSessionCheck(user.nick, check);

    QByteArray zip;
    if (query.Has("update") && m_directory.HasPosition(user.nick)) {
        QString error;
        zip = ZipService::BuildArchive({{"changes.txt", m_directory.ChangesFor(user.nick)}},
                                       m_options.listZipLevel, &error);
    } else {
        // A login, or a keep-alive the directory has no position for: the whole list.
        quint64 sequence = 0;
        zip = CurrentListZip(query.Has("update") ? m_changesZip : m_usersZip, &sequence);
        if (!zip.isEmpty()) m_directory.SetPosition(user.nick, sequence);
    }
    if (zip.isEmpty()) {
        LogError("DirectoryServer/HandleLogin");
        WriteText(responder, StatusCode::InternalServerError, "cannot build the list");
        return;
    }
    responder.write(zip, "application/zip");
}

void DirectoryServer::HandleFirewallLogin(const QHttpServerRequest& request,
                                          QHttpServerResponder& responder) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write("method not allowed\n", {{"Content-Type", "text/plain"}, {"Allow", "GET"}},
                        StatusCode::MethodNotAllowed);
        return;
    }
    const Query query(RawQuery(request));
    if (query.Value("firewall") != "1") {
        WriteText(responder, StatusCode::BadRequest, "bad request");
        return;
    }
    m_directory.Expire(Now());
    quint64 sequence = 0;
    const QByteArray zip = CurrentListZip(m_usersZip, &sequence);
    if (zip.isEmpty()) {
        WriteText(responder, StatusCode::InternalServerError, "cannot build the list");
        return;
    }
    responder.write(zip, "application/zip");
}

void DirectoryServer::ServeFile(const QHttpServerRequest& request,
                                QHttpServerResponder& responder) {
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write("method not allowed\n", {{"Content-Type", "text/plain"}, {"Allow", "GET"}},
                        StatusCode::MethodNotAllowed);
        return;
    }
    if (m_wwwRoot.isEmpty()) {
        WriteText(responder, StatusCode::NotFound, "not found");
        return;
    }
    // Each segment is decoded on its own, so an encoded "/" or ".." cannot climb out of the
    // folder; hidden names, backslashes and NUL are never served.
    const QByteArray encodedPath = request.url().path(QUrl::FullyEncoded).toLatin1();
    QStringList segments;
    for (const QByteArray& raw : encodedPath.split('/')) {
        if (raw.isEmpty()) continue;
        const QByteArray segment = QByteArray::fromPercentEncoding(raw);
        if (segment.startsWith('.') || segment.contains('/') || segment.contains('\\') ||
            segment.contains('\0')) {
            WriteText(responder, StatusCode::NotFound, "not found");
            return;
        }
        segments << QString::fromUtf8(segment);
    }
    QString relative = segments.join('/');
    QFileInfo info(m_wwwRoot + '/' + relative);
    if (info.isDir()) info = QFileInfo(info.absoluteFilePath() + "/index.html");
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(m_wwwRoot + '/') || !info.isFile() ||
        info.size() > kMaxStaticFileBytes) {
        WriteText(responder, StatusCode::NotFound, "not found");
        return;
    }
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly)) {
        WriteText(responder, StatusCode::NotFound, "not found");
        return;
    }
    responder.write(file.readAll(), ContentType(canonical));
}
