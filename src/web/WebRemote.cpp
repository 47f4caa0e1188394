#include "web/WebRemote.h"

#include "app/Language.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "net/ServerTls.h"
#include "web/WebCommands.h"
#include "web/WebPassword.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QWebSocket>

#include <cmath>

#include <zlib.h>

namespace {

const QByteArray kCookie = "quaver_session";

QByteArray Header(const QHttpServerRequest& request, const QByteArray& name) {
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return QByteArray();
}

QList<QByteArray> Headers(const QHttpServerRequest& request, const QByteArray& name) {
    QList<QByteArray> values;
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0) values << value;
    return values;
}

QByteArray ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return QByteArray();
    }
}

QByteArray ContentTypeOf(const QString& name) {
    if (name.endsWith(".html")) return "text/html; charset=utf-8";
    if (name.endsWith(".js")) return "text/javascript; charset=utf-8";
    if (name.endsWith(".css")) return "text/css; charset=utf-8";
    if (name.endsWith(".svg")) return "image/svg+xml";
    if (name.endsWith(".ico")) return "image/x-icon";
    if (name.endsWith(".png")) return "image/png";
    return QByteArray();
}

// The page's files: nothing else under the folder is served.
const QStringList& PageFiles() {
    static const QStringList files = {"index.html",  "app.js",      "style.css",
                                      "favicon.ico", "favicon.svg", "favicon.png"};
    return files;
}

QByteArray CompactJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The gzip form of a page file (empty when zlib fails: the file then goes as it is).
QByteArray Gzipped(const QByteArray& data) {
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size()))) + 32, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int done = deflate(&z, Z_FINISH);
    const qsizetype size = qsizetype(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END) return QByteArray();
    out.truncate(size);
    return out;
}

// Whether a header listing tokens (Accept-Encoding: "gzip, br;q=0") accepts this one.
bool Accepts(const QByteArray& header, const QByteArray& token) {
    for (const QByteArray& part : header.split(',')) {
        const QList<QByteArray> params = part.split(';');
        if (params.value(0).trimmed().compare(token, Qt::CaseInsensitive) != 0) continue;
        for (qsizetype i = 1; i < params.size(); ++i) {
            const QByteArray p = params[i].trimmed();
            if (p.startsWith("q=") && p.mid(2).toDouble() <= 0) return false;
        }
        return true;
    }
    return false;
}

// Whether If-None-Match names one of the tags (weak comparison, as for a GET).
bool TagListed(const QByteArray& ifNoneMatch, const QList<QByteArray>& tags) {
    for (QByteArray tag : ifNoneMatch.split(',')) {
        tag = tag.trimmed();
        if (tag == "*") return true;
        if (tag.startsWith("W/")) tag = tag.mid(2);
        if (tags.contains(tag)) return true;
    }
    return false;
}

} // namespace

WebRemote::WebRemote(WebConsoleLink console, WebRemoteOptions options, QObject* parent)
    : QAbstractHttpServer(parent), m_console(std::move(console)), m_options(std::move(options)),
      m_sessions(m_options.Limits),
      m_checks(std::make_unique<WebPasswordChecks>(m_options.Checks)) {
    if (m_options.WebDir.isEmpty()) m_options.WebDir = DataFolder::ShippedDataDir() + "/web";
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &WebRemote::OnWebSocket);
}

WebRemote::~WebRemote() {
    for (const Socket& s : std::as_const(m_sockets)) {
        s.Socket->disconnect(this);
        s.Socket->abort();
        delete s.Socket;
    }
}

bool WebRemote::Start(QString* error) {
    const bool tls = !m_options.TlsCert.isEmpty() || !m_options.TlsKey.isEmpty();
    QSslConfiguration configuration;
    if (tls) {
        // Half a pair is a mistake, never a reason to fall back to plain HTTP.
        if (m_options.TlsCert.isEmpty() || m_options.TlsKey.isEmpty()) {
            *error = QStringLiteral("TLS needs both a certificate and its key");
            return false;
        }
        QString reason;
        if (!ServerTlsConfiguration(m_options.TlsCert, m_options.TlsKey, &configuration, &reason)) {
            *error = "cannot use the TLS certificate: " + reason;
            return false;
        }
    }
    auto* server = new WebListener(m_options, this);
    if (tls) server->SetTls(configuration);
    if (!server->listen(m_options.Address, m_options.Port)) {
        *error = "cannot listen on " + m_options.Address.toString() + " port " +
                 QString::number(m_options.Port) + ": " + server->errorString();
        delete server;
        return false;
    }
    m_port = server->serverPort();
    m_listener = server;
    if (!m_options.SessionsFile.isEmpty()) {
        const QString stored = WebPassword::Stored(TIniFile(m_options.SettingsFile));
        m_sessions.SetStore(
            m_options.SessionsFile,
            QCryptographicHash::hash(stored.toUtf8(), QCryptographicHash::Sha256).toHex());
    }
    // Read once: every request is checked against them.
    m_hostNames =
        TIniFile(m_options.SettingsFile)
            .ReadString(QStringLiteral("Options"), QStringLiteral("WebRemoteHosts"), QString())
            .split(',', Qt::SkipEmptyParts);
    bind(server);
    return true;
}

bool WebRemote::ReloadCertificate(QString* error) {
    if (!IsTls()) {
        *error = QStringLiteral("the web remote does not serve TLS");
        return false;
    }
    QSslConfiguration configuration;
    QString reason;
    if (!ServerTlsConfiguration(m_options.TlsCert, m_options.TlsKey, &configuration, &reason)) {
        LogError("WebRemote/ReloadCertificate");
        *error = reason;
        return false;
    }
    m_listener->SetTls(configuration);
    return true;
}

bool WebRemote::HostAllowed(const QByteArray& host) const {
    WebHostRule rule;
    rule.Listen = m_options.Address;
    rule.Port = m_port;
    rule.Names = m_hostNames;
    if (rule.Listen == QHostAddress::Any || rule.Listen == QHostAddress::AnyIPv4 ||
        rule.Listen == QHostAddress::AnyIPv6)
        rule.LocalAddresses = QNetworkInterface::allAddresses();
    return WebHostAllowed(host, rule);
}

WebRemote::Answer WebRemote::Json(int status, const QJsonObject& object) {
    Answer a;
    a.Status = status;
    a.Body = CompactJson(object);
    return a;
}

WebRemote::Answer WebRemote::Error(int status, const QString& text) {
    return Json(status, {{"error", text}});
}

WebRemote::Answer WebRemote::TooMany(const QString& text, int retryAfterS) {
    Answer a = Error(429, text);
    a.Headers.emplaceBack("Retry-After", QByteArray::number(std::max(1, retryAfterS)));
    return a;
}

WebRemote::Asked WebRemote::AskedOf(const QHttpServerRequest& request, QTcpSocket* socket) const {
    Asked asked;
    asked.Host = Header(request, "Host").trimmed();
    asked.Close = Header(request, "Connection").toLower().contains("close");
    asked.Head = request.method() == QHttpServerRequest::Method::Head;
    if (WebConnection* guard = WebConnection::Of(socket)) asked.Ticket = guard->Received();
    return asked;
}

void WebRemote::Send(QTcpSocket* socket, const Asked& asked, Answer answer, bool api) const {
    WebConnection* guard = WebConnection::Of(socket);
    if (!guard && socket->state() != QAbstractSocket::ConnectedState) return;
    const QByteArray& host = asked.Host;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.Status) + ' ' +
                     ReasonPhrase(answer.Status) + "\r\n";
    if (!answer.ContentType.isEmpty()) out += "Content-Type: " + answer.ContentType + "\r\n";
    // A 304 has no body of its own: a length would be taken as the file's.
    if (answer.Status != 304)
        out += "Content-Length: " + QByteArray::number(answer.Body.size()) + "\r\n";
    out += "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n";
    // The host was checked before anything was answered, so it may name the event socket.
    out += "Content-Security-Policy: default-src 'self'; connect-src 'self'";
    if (!host.isEmpty() && answer.Status != 421) out += (IsTls() ? " wss://" : " ws://") + host;
    out += "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n";
    out += api ? "Cache-Control: no-store\r\n" : "Cache-Control: no-cache\r\n";
    // Once a browser has reached the remote over TLS it never tries plain HTTP there again.
    if (IsTls()) out += "Strict-Transport-Security: max-age=31536000\r\n";
    for (const auto& [name, value] : answer.Headers)
        out += name + ": " + value + "\r\n";
    // A connection on a spare slot, or past a stranger's lifetime, ends with this answer.
    const bool close = asked.Close || (guard && guard->ClosesAfterAnswer());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!asked.Head) out += answer.Body;
    if (guard) {
        guard->Answer(asked.Ticket, out, close);
        return;
    }
    socket->write(out);
    if (close) socket->disconnectFromHost();
}

bool WebRemote::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // A browser with a live session is the owner's: none of the strangers' caps and time limits
    // apply to its connection any more.
    WebConnection* guard = WebConnection::Of(socket);
    if (guard && !m_sessions.Touch(WebCookieValue(Headers(request, "Cookie"), kCookie)).isEmpty())
        guard->Trust();
    // The HTTP layer shows a WebSocket handshake here before it hands the connection over to
    // the WebSocket server: an answer now would come before the handshake's. It is checked
    // once it is a WebSocket (OnWebSocket).
    if (Header(request, "Upgrade").trimmed().compare("websocket", Qt::CaseInsensitive) == 0) {
        if (guard) guard->Upgraded();
        m_upgrading.removeAll(nullptr);
        m_upgrading.append(socket);
        return true;
    }
    const Asked asked = AskedOf(request, socket);
    const QString path = request.url().path();
    const bool api = path == QLatin1String("/api") || path.startsWith(QLatin1String("/api/"));
    if (!HostAllowed(asked.Host)) {
        Send(socket, asked, Error(421, QStringLiteral("this address is not the web remote's")),
             api);
        return true;
    }
    if (!api) {
        Send(socket, asked, ServeFile(request, path), false);
        return true;
    }
    if (const std::optional<Answer> answer = HandleApi(request, path, socket, asked))
        Send(socket, asked, *answer, true);
    return true;
}

void WebRemote::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    Send(socket, AskedOf(request, socket), Error(404, QStringLiteral("not found")), true);
}

WebRemote::Answer WebRemote::ServeFile(const QHttpServerRequest& request,
                                       const QString& path) const {
    const auto method = request.method();
    if (method != QHttpServerRequest::Method::Get && method != QHttpServerRequest::Method::Head) {
        Answer a = Error(405, QStringLiteral("only GET"));
        a.Headers.emplaceBack("Allow", "GET, HEAD");
        return a;
    }
    const QString name = path == QLatin1String("/") ? QStringLiteral("index.html") : path.mid(1);
    if (!PageFiles().contains(name)) return Error(404, QStringLiteral("not found"));
    const QFileInfo info(m_options.WebDir + '/' + name);
    if (!info.isFile()) return Error(404, QStringLiteral("not found"));
    // Read and packed once per version of the file: an edited file is read again.
    PageFile& kept = m_pageFiles[name];
    const qint64 stamp = info.lastModified().toMSecsSinceEpoch();
    if (kept.Tag.isEmpty() || kept.Stamp != stamp || kept.Size != info.size()) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            m_pageFiles.remove(name);
            return Error(404, QStringLiteral("not found"));
        }
        kept.Body = file.readAll();
        kept.Stamp = stamp;
        kept.Size = info.size();
        kept.Gzip = Gzipped(kept.Body);
        if (kept.Gzip.size() >= kept.Body.size()) kept.Gzip.clear();
        kept.Tag =
            '"' + QCryptographicHash::hash(kept.Body, QCryptographicHash::Sha256).toHex().left(20) +
            '"';
    }
    const bool gzip = !kept.Gzip.isEmpty() && Accepts(Header(request, "Accept-Encoding"), "gzip");
    // Each form has its own tag (a cache may keep both); either proves the copy is current.
    const QByteArray gzipTag = kept.Tag.chopped(1) + "-gz\"";
    Answer a;
    a.ContentType = ContentTypeOf(name);
    a.Headers.emplaceBack("ETag", gzip ? gzipTag : kept.Tag);
    a.Headers.emplaceBack("Vary", "Accept-Encoding");
    if (TagListed(Header(request, "If-None-Match"), {kept.Tag, gzipTag})) {
        a.Status = 304;
        return a;
    }
    if (gzip) a.Headers.emplaceBack("Content-Encoding", "gzip");
    a.Body = gzip ? kept.Gzip : kept.Body;
    return a;
}

QByteArray WebRemote::SessionOf(const QHttpServerRequest& request, QByteArray* csrf) {
    const QByteArray id = WebCookieValue(Headers(request, "Cookie"), kCookie);
    *csrf = m_sessions.Touch(id);
    return csrf->isEmpty() ? QByteArray() : id;
}

std::optional<WebRemote::Answer> WebRemote::HandleApi(const QHttpServerRequest& request,
                                                      const QString& path, QTcpSocket* socket,
                                                      const Asked& asked) {
    const QString name = path.mid(5); // after "/api/"
    const bool post = request.method() == QHttpServerRequest::Method::Post;
    const bool get = request.method() == QHttpServerRequest::Method::Get;
    if (!post && !get) {
        Answer a = Error(405, QStringLiteral("only GET and POST"));
        a.Headers.emplaceBack("Allow", "GET, POST");
        return a;
    }
    // A page of another site may make a browser post here; its Origin gives it away.
    if (post && !WebOriginAllowed(Header(request, "Origin"), Header(request, "Host")))
        return Error(403, QStringLiteral("requests from other sites are refused"));

    // The console's own login (nick, password, connection, folder: the login dialog) shares the
    // word with the web remote's; a body naming a nick is the console's.
    if (name == QLatin1String("login")) {
        if (!post) return Error(405, QStringLiteral("login needs POST"));
        if (!QJsonDocument::fromJson(request.body()).object().contains(QLatin1String("nick")))
            return Login(request, socket, asked);
    }
    QByteArray csrf;
    const QByteArray session = SessionOf(request, &csrf);
    if (get) {
        if (name == QLatin1String("session") || name == QLatin1String("texts") ||
            name == QLatin1String("settingsform")) {
            if (session.isEmpty()) return Error(401, QStringLiteral("not logged in"));
            if (name == QLatin1String("settingsform")) return Json(200, WebSettingsForm());
            return name == QLatin1String("session")
                       ? Json(200, {{"csrf", QString::fromLatin1(csrf)}})
                       : Texts();
        }
        if (name == QLatin1String("events"))
            return Error(400, QStringLiteral("events come over a WebSocket"));
        if (WebCommandWords().contains(name) || name == QLatin1String("logout"))
            return Error(405, name + " needs POST");
        return Error(404, QStringLiteral("not found"));
    }

    if (session.isEmpty()) return Error(401, QStringLiteral("not logged in"));
    if (!WebSecretsEqual(Header(request, "X-CSRF-Token").trimmed(), csrf))
        return Error(403, QStringLiteral("missing or wrong X-CSRF-Token"));
    if (name == QLatin1String("logout")) {
        // A logout ends every session: the one way to end a remembered browser's, say a lost
        // phone's, from another.
        m_sessions.RemoveAll();
        QList<QPointer<QWebSocket>> ended;
        for (const Socket& s : std::as_const(m_sockets))
            ended << s.Socket;
        for (const QPointer<QWebSocket>& socket : std::as_const(ended))
            if (socket) socket->close(QWebSocketProtocol::CloseCodeNormal, "logged out");
        Answer a = Json(200, {});
        a.Headers.emplaceBack("Set-Cookie", kCookie + "=; HttpOnly; SameSite=Strict; Path=/" +
                                                CookieSecure() + "; Max-Age=0");
        return a;
    }
    return Call(name, request.body());
}

std::optional<WebRemote::Answer> WebRemote::Login(const QHttpServerRequest& request,
                                                  QTcpSocket* socket, const Asked& asked) {
    const QHostAddress from = request.remoteAddress();
    // A browser that still holds a live session is its owner's: the lock-out of an address and
    // the strangers' budget are for guessers, who may share the owner's address.
    QByteArray csrf;
    const bool signedIn = !SessionOf(request, &csrf).isEmpty();
    const qint64 blockedMs = m_sessions.BlockedForMs(from);
    if (blockedMs > 0 && !signedIn)
        return TooMany(QStringLiteral("too many wrong passwords: try again in a minute"),
                       int((blockedMs + 999) / 1000));
    const QByteArray body = request.body();
    if (body.size() > kMaxWebBodyBytes) return Error(400, QStringLiteral("body too large"));
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonValue password = doc.object().value("password");
    if (!doc.isObject() || !password.isString())
        return Error(400, QStringLiteral("login needs {\"password\": \"...\"}"));
    const QJsonValue rememberValue = doc.object().value("remember");
    if (!rememberValue.isUndefined() && !rememberValue.isBool())
        return Error(400, QStringLiteral("remember must be true or false"));
    const bool remember = rememberValue.toBool(false);
    // One check at a time per address: a burst from one address must not run past its lock-out
    // before the first answers are in.
    const QByteArray key = from.toString().toLatin1();
    if (!signedIn && m_checking.contains(key))
        return TooMany(QStringLiteral("a login from this address is being checked"), 1);
    const QString stored = WebPassword::Stored(TIniFile(m_options.SettingsFile));
    const QPointer<QTcpSocket> held(socket);
    const bool wasBlocked = blockedMs > 0;
    int retryAfter = 0;
    const bool started = m_checks->Start(
        password.toString(), stored, !signedIn,
        [this, held, asked, from, key, signedIn, wasBlocked, remember](bool match) {
            if (!signedIn) m_checking.remove(key);
            LoginChecked(held, asked, from, wasBlocked, remember, match);
        },
        &retryAfter);
    if (!started)
        return TooMany(QStringLiteral("too many logins at once: try again shortly"), retryAfter);
    if (!signedIn) m_checking.insert(key);
    return std::nullopt;
}

void WebRemote::LoginChecked(const QPointer<QTcpSocket>& socket, const Asked& asked,
                             const QHostAddress& from, bool wasBlocked, bool remember, bool match) {
    // A wrong guess counts even when its connection has gone meanwhile.
    if (!match) {
        m_sessions.LoginFailed(from);
        if (socket) Send(socket, asked, Error(401, QStringLiteral("wrong password")), true);
        return;
    }
    // An address blocked for its guesses stays blocked for them, though the owner got in by it.
    if (!wasBlocked) m_sessions.LoginSucceeded(from);
    if (m_listener) m_listener->SetOwnerAddress(from);
    // Nobody is there to take a session.
    if (!socket) return;
    if (WebConnection* guard = WebConnection::Of(socket)) guard->Trust();
    QByteArray csrf;
    const QByteArray id = m_sessions.Create(&csrf, remember);
    Answer a = Json(200, {{"csrf", QString::fromLatin1(csrf)}});
    // Without "remember me" the cookie ends with the browser.
    QByteArray cookie = kCookie + '=' + id + "; HttpOnly; SameSite=Strict; Path=/" + CookieSecure();
    if (remember) cookie += "; Max-Age=" + QByteArray::number(m_options.Limits.RememberMs / 1000);
    a.Headers.emplaceBack("Set-Cookie", cookie);
    Send(socket, asked, a, true);
}

QList<QJsonObject> WebRemote::RunCommand(const QStringList& fields) {
    QList<QByteArray> printed;
    m_console.Run(fields, [&printed](const QByteArray& line) { printed << line; });
    QList<QJsonObject> lines;
    lines.reserve(printed.size());
    for (const QByteArray& line : std::as_const(printed)) {
        const QStringList f = m_console.Split(line);
        if (f.value(0) == QLatin1String("end")) continue;
        lines << WebLineObject(f);
        NoteSearch(lines.last());
    }
    return lines;
}

void WebRemote::NoteSearch(QJsonObject& line) {
    const QString type = line.value("type").toString();
    if (type == QLatin1String("searchstate")) {
        m_searchId = line.value("search").toInteger();
    } else if (type == QLatin1String("result")) {
        // A row is named by its search and its number, never by its number alone.
        line.insert(QStringLiteral("search"), double(m_searchId));
    }
}

WebRemote::Answer WebRemote::Call(const QString& word, const QByteArray& body) {
    WebCommandLine command = MapWebCommand(word, body);
    if (command.Forbidden) return Error(403, command.Error);
    if (!command.Error.isEmpty()) return Error(400, command.Error);
    if (command.PathField >= 0) {
        QString& path = command.Fields[command.PathField];
        if (command.Path == WebCommandLine::PathKind::SavePath) {
            QString error;
            path = ResolveWebSavePath(m_console.SaveFolder(), path, &error);
            if (path.isEmpty()) return Error(400, word + ": " + error);
        } else {
            // abort and resumelater name a download as the list names it: nothing is resolved,
            // only a listed one is passed on.
            bool listed = false;
            for (const QJsonObject& line : RunCommand({QStringLiteral("downloads")}))
                listed = listed || (line.value("type") == QLatin1String("download") &&
                                    line.value("path").toString() == path);
            if (!listed) return Error(400, word + ": no such download: " + path);
        }
    }
    // The rows of a listing come with the search they belong to, read in the same turn of the
    // event loop, so that the page can name a row by search and row.
    const bool results = word == QLatin1String("results");
    QList<QJsonObject> lines =
        results ? RunCommand({QStringLiteral("searchstate")}) : QList<QJsonObject>();
    lines += RunCommand(command.Fields);
    if (lines.size() == 1 && lines[0].value("type") == QLatin1String("error"))
        return Error(400, lines[0].value("text").toString());
    // A search started from here is told its number in the answer, as well as by the event.
    if (word == QLatin1String("search")) lines += RunCommand({QStringLiteral("searchstate")});
    // Written line by line: one document of a thousand objects costs several times as much.
    Answer a;
    a.Body = "{\"lines\":[";
    qint64 total = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i) a.Body += ',';
        a.Body += CompactJson(lines[i]);
        if (lines[i].value("type") == QLatin1String("files"))
            total = lines[i].value("count").toInteger();
    }
    a.Body += ']';
    // A files answer is one window of the list: the page learns how many rows there are.
    if (word == QLatin1String("files")) a.Body += ",\"total\":" + QByteArray::number(total);
    a.Body += '}';
    return a;
}

WebRemote::Answer WebRemote::Texts() {
    QString name = Language().CurrentName();
    if (name.isEmpty()) name = QStringLiteral("English");
    if (name != m_textsLanguage || m_texts.isEmpty()) {
        // Every number either table has, with the text the window shows for it.
        static const QRegularExpression entry(QStringLiteral("^(\\d+)\\."));
        QList<int> numbers;
        for (const QString& file :
             {LanguageFilePath(QStringLiteral("English")), LanguageFilePath(name)}) {
            QFile f(file);
            if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& line : TLanguage::SplitTextLines(f.readAll())) {
                const auto m = entry.match(QString::fromLatin1(line.left(12)));
                if (m.hasMatch()) numbers << m.captured(1).toInt();
            }
        }
        QJsonObject texts;
        for (const int n : std::as_const(numbers)) {
            const QString text = txtOr(n, QString());
            if (!text.isEmpty() && !text.startsWith(QLatin1String("Translation not available")))
                texts.insert(QString::number(n), text);
        }
        m_textsLanguage = name;
        m_texts = texts;
    }
    Answer a = Json(200, {{"language", name}, {"texts", m_texts}});
    return a;
}

void WebRemote::OnWebSocket() {
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = nextPendingWebSocketConnection();
        if (!owned) break;
        QWebSocket* socket = owned.release();
        // The WebSocket does not own the connection it was made from: that goes with it.
        for (const QPointer<QTcpSocket>& tcp : std::as_const(m_upgrading)) {
            if (tcp && tcp->peerPort() == socket->peerPort() &&
                tcp->peerAddress() == socket->peerAddress()) {
                // Deleted from the event loop once the WebSocket is gone (the WebSocket leaves
                // it without a thread, so nothing can be posted to it).
                QPointer<QTcpSocket> held = tcp;
                connect(socket, &QObject::destroyed, this, [this, held] {
                    QMetaObject::invokeMethod(
                        this, [held] { delete held.data(); }, Qt::QueuedConnection);
                });
                m_upgrading.removeAll(tcp);
                break;
            }
        }
        const QNetworkRequest request = socket->request();
        const QByteArray host = request.rawHeader("Host");
        QString refusal;
        QByteArray csrf;
        const QByteArray session = WebCookieValue({request.rawHeader("Cookie")}, kCookie);
        if (request.url().path() != QLatin1String("/api/events"))
            refusal = QStringLiteral("no such event stream");
        else if (!HostAllowed(host))
            refusal = QStringLiteral("this address is not the web remote's");
        else if (!WebOriginAllowed(request.rawHeader("Origin"), host))
            refusal = QStringLiteral("requests from other sites are refused");
        else if (m_sessions.Touch(session).isEmpty())
            refusal = QStringLiteral("not logged in");
        if (!refusal.isEmpty()) {
            // The handshake is done by the time it can be looked at: the socket is closed before
            // a single event goes out.
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal);
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        // The lists as the page is about to fetch them: changes are told from here on.
        if (m_sockets.isEmpty()) {
            m_usersSeen = ListedUsers(QStringLiteral("users"), QStringLiteral("user"));
            m_favsSeen = ListedUsers(QStringLiteral("favs"), QStringLiteral("fav"));
        }
        m_sockets.append({socket, session});
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_sockets.removeIf([socket](const Socket& s) { return s.Socket == socket; });
            socket->deleteLater();
        });
        socket->sendTextMessage(QStringLiteral("{\"type\":\"hello\"}"));
    }
}

void WebRemote::BroadcastLine(const QByteArray& line) {
    // Which search the rows belong to is followed with or without a browser listening.
    if (m_sockets.isEmpty() && !line.startsWith("searchstate\t")) return;
    const QStringList fields = m_console.Split(line);
    if (fields.value(0) == QLatin1String("end")) return;
    QJsonObject object = WebLineObject(fields);
    NoteSearch(object);
    if (m_sockets.isEmpty()) return;
    SendToSockets(QString::fromUtf8(CompactJson(object)));
    // A directory reply may have changed the users online: the pages get what changed, once the
    // console is done with the line.
    if (fields.value(0) == QLatin1String("online") && !m_userChangesQueued) {
        m_userChangesQueued = true;
        QMetaObject::invokeMethod(this, &WebRemote::SendUserChanges, Qt::QueuedConnection);
    }
}

// The rows of a listing (users, favs) by nick, each as the JSON it is sent as.
QHash<QString, QByteArray> WebRemote::ListedUsers(const QString& word, const QString& type) {
    QHash<QString, QByteArray> rows;
    for (const QJsonObject& line : RunCommand({word}))
        if (line.value("type") == type)
            rows.insert(line.value("nick").toString(), CompactJson(line));
    return rows;
}

void WebRemote::SendUserChanges() {
    m_userChangesQueued = false;
    if (m_sockets.isEmpty()) return;
    // Each page fetched the lists whole when its socket opened; from then on it is told only the
    // rows that came, went or changed, rather than fetching a list of thousands on every
    // keep-alive.
    const auto send = [this](const QString& word, const QString& type, const QString& gone,
                             QHash<QString, QByteArray>& seen) {
        QHash<QString, QByteArray> now = ListedUsers(word, type);
        for (auto i = now.cbegin(); i != now.cend(); ++i)
            if (seen.value(i.key()) != i.value()) SendToSockets(QString::fromUtf8(i.value()));
        for (auto i = seen.cbegin(); i != seen.cend(); ++i)
            if (!now.contains(i.key()))
                SendToSockets(QString::fromUtf8(CompactJson({{"type", gone}, {"nick", i.key()}})));
        seen = std::move(now);
    };
    send(QStringLiteral("users"), QStringLiteral("user"), QStringLiteral("usergone"), m_usersSeen);
    send(QStringLiteral("favs"), QStringLiteral("fav"), QStringLiteral("favgone"), m_favsSeen);
}

void WebRemote::SendToSockets(const QString& text) {
    QList<QPointer<QWebSocket>> stalled;
    for (const Socket& s : std::as_const(m_sockets)) {
        // A browser that stopped reading is let go rather than buffered for without end.
        if (s.Socket->bytesToWrite() > m_options.MaxSocketBacklog)
            stalled << s.Socket;
        else
            s.Socket->sendTextMessage(text);
    }
    for (const QPointer<QWebSocket>& socket : std::as_const(stalled))
        if (socket) socket->abort();
}

QString EnsureWebPassword(const QString& settingsFile, QString* error) {
    TIniFile settings(settingsFile);
    if (WebPassword::IsHash(WebPassword::Stored(settings))) return QString();
    const QString password = WebPassword::Generate();
    if (!WebPassword::Store(settings, password)) {
        *error = "cannot store the web remote password in " + settingsFile;
        return QString();
    }
    return password;
}
