#include "net/HttpCli.h"

#include "base/ErrorLog.h"
#include "net/NetConfig.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>

// The one libcurl multi handle of the process, driven by socket notifiers and a timer of the
// Qt event loop. User code never runs inside a libcurl callback: the callbacks only queue what
// arrived, and the clients report it once curl_multi_socket_action has returned.
class THttpMulti : public QObject {
public:
    static THttpMulti* Instance();
    ~THttpMulti() override;

    bool Add(THttpCli* client);
    // Takes the transfer off the multi handle (never from inside a libcurl callback).
    void Detach(THttpCli* client);
    // Forgets the client once its request has ended.
    void Forget(THttpCli* client);

private:
    THttpMulti();
    struct TWatch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };
    static int SocketCallback(CURL* easy, curl_socket_t s, int what, void* user, void* socketp);
    static int TimerCallback(CURLM* multi, long timeoutMs, void* user);
    void Watch(curl_socket_t s, int what);
    void Action(curl_socket_t s, int flags);
    void Dispatch();

    CURLM* m_multi = nullptr;
    QTimer m_timer;
    QHash<curl_socket_t, TWatch> m_watches;
    QList<QPointer<THttpCli>> m_clients;
};

namespace {
QPointer<THttpMulti> g_multi;

void DropNotifier(QSocketNotifier*& notifier) {
    if (!notifier) return;
    // It may be the notifier whose activation is being handled right now.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

// libcurl refuses blanks and control characters in a URL; escape them (and any non-ASCII byte)
// and leave everything else, existing %-escapes included, as the caller wrote it.
QByteArray WireUrl(const QString& url) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (char c : url.trimmed().toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) {
            out.append('%').append(hex[b >> 4]).append(hex[b & 15]);
        } else {
            out.append(c);
        }
    }
    return out;
}
} // namespace

THttpMulti* THttpMulti::Instance() {
    if (!g_multi) {
        static bool initialised = false;
        if (!initialised) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            initialised = true;
        }
        g_multi = new THttpMulti();
    }
    return g_multi;
}

THttpMulti::THttpMulti() : QObject(QCoreApplication::instance()) {
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &THttpMulti::SocketCallback);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &THttpMulti::TimerCallback);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { Action(CURL_SOCKET_TIMEOUT, 0); });
}

THttpMulti::~THttpMulti() {
    const QList<QPointer<THttpCli>> clients = m_clients;
    for (const QPointer<THttpCli>& client : clients)
        if (client) client->ReleaseTransfer();
    for (TWatch& watch : m_watches) {
        delete watch.read;
        delete watch.write;
    }
    curl_multi_cleanup(m_multi);
}

bool THttpMulti::Add(THttpCli* client) {
    if (curl_multi_add_handle(m_multi, static_cast<CURL*>(client->m_easy)) != CURLM_OK)
        return false;
    client->m_attached = true;
    m_clients.append(client);
    return true;
}

void THttpMulti::Detach(THttpCli* client) {
    if (!client->m_attached) return;
    client->m_attached = false;
    curl_multi_remove_handle(m_multi, static_cast<CURL*>(client->m_easy));
}

void THttpMulti::Forget(THttpCli* client) {
    Detach(client);
    m_clients.removeAll(QPointer<THttpCli>(client));
}

int THttpMulti::SocketCallback(CURL*, curl_socket_t s, int what, void* user, void*) {
    static_cast<THttpMulti*>(user)->Watch(s, what);
    return 0;
}

int THttpMulti::TimerCallback(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<THttpMulti*>(user);
    if (timeoutMs < 0)
        self->m_timer.stop();
    else
        self->m_timer.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void THttpMulti::Watch(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
        auto it = m_watches.find(s);
        if (it != m_watches.end()) {
            DropNotifier(it->read);
            DropNotifier(it->write);
            m_watches.erase(it);
        }
        return;
    }
    TWatch& watch = m_watches[s];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !watch.read) {
        watch.read = new QSocketNotifier(qintptr(s), QSocketNotifier::Read, this);
        connect(watch.read, &QSocketNotifier::activated, this,
                [this, s] { Action(s, CURL_CSELECT_IN); });
    }
    if (wantWrite && !watch.write) {
        watch.write = new QSocketNotifier(qintptr(s), QSocketNotifier::Write, this);
        connect(watch.write, &QSocketNotifier::activated, this,
                [this, s] { Action(s, CURL_CSELECT_OUT); });
    }
    if (!wantRead) DropNotifier(watch.read);
    if (!wantWrite) DropNotifier(watch.write);
}

void THttpMulti::Action(curl_socket_t s, int flags) {
    QPointer<THttpMulti> self(this);
    int running = 0;
    curl_multi_socket_action(m_multi, s, flags, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        THttpCli* client = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &client);
        const CURLcode code = message->data.result;
        if (client) client->TransferDone(int(code));
    }
    Dispatch();
}

void THttpMulti::Dispatch() {
    // Handlers may delete clients, start new requests or spin the event loop.
    const QList<QPointer<THttpCli>> clients = m_clients;
    for (const QPointer<THttpCli>& client : clients)
        if (client) client->DispatchPending();
}

// ---------------------------------------------------------------------------------------------

THttpCli::THttpCli(QObject* parent) : QObject(parent) {}

THttpCli::~THttpCli() {
    ReleaseTransfer();
}

void THttpCli::ReleaseTransfer() {
    if (m_easy) {
        if (g_multi) g_multi->Forget(this);
        curl_easy_cleanup(static_cast<CURL*>(m_easy));
        m_easy = nullptr;
    }
    if (m_headers) {
        curl_slist_free_all(static_cast<curl_slist*>(m_headers));
        m_headers = nullptr;
    }
}

bool THttpCli::Guard(const std::function<void()>& call) {
    QPointer<THttpCli> self(this);
    try {
        call();
    } catch (...) {
        // The client's users log their own failures; this only keeps the event loop safe.
        LogError("THttpCli.BgException");
    }
    return !self.isNull();
}

void THttpCli::GetASync() {
    if (m_state == httpBusy) throw EHttpException("HTTP component is busy");
    ReleaseTransfer();
    m_state = httpBusy;
    ++m_request;
    m_rcvdCount = 0;
    m_statusCode = 0;
    m_reasonPhrase.clear();
    m_lastResponse.clear();
    m_errorText.clear();
    m_wireStatus = 0;
    m_wireBodyCount = 0;
    m_capExceeded = false;
    m_streamFailed = false;
    m_pending.clear();
    m_transferDone = false;
    m_doneError = 0;
    m_finishing = false;

    CURL* easy = curl_easy_init();
    if (!easy) return FinishLater(httperrTransport + CURLE_FAILED_INIT);
    m_easy = easy;
    m_errorBuffer = QByteArray(CURL_ERROR_SIZE + 1, '\0');
    const QByteArray url = WireUrl(m_url);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorBuffer.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for over TLS never continues in clear: a redirect to http would send the
    // query (a login's password) readable by anyone on the way.
    const QUrl parsed(QString::fromLatin1(url));
    const bool secure = parsed.scheme().compare("https", Qt::CaseInsensitive) == 0;
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (secure) {
        // The certificate and its name are checked (libcurl's default, stated so that no one
        // turns it off by accident); the directory's host may bring its own CA or pin.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        const NetConfig::DirectoryTrust trust = NetConfig::DirectoryTrustFor(parsed.host());
        if (!trust.caFile.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, QFile::encodeName(trust.caFile).constData());
        if (!trust.pin.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, trust.pin.toLatin1().constData());
            // A pinned key is the server's identity, whoever signed its certificate (a
            // self-signed one): without a CA of its own only the key and the name are checked.
            if (trust.caFile.isEmpty()) curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        }
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, m_maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(m_maxRedirects));
    if (m_rangeFrom > 0)
        curl_easy_setopt(easy, CURLOPT_RANGE, (QByteArray::number(m_rangeFrom) + '-').constData());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, DefaultUserAgent);
    m_headers = curl_slist_append(nullptr, (QByteArray("Accept: ") + DefaultAccept).constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(m_headers));
    if (!m_reference.isEmpty())
        curl_easy_setopt(easy, CURLOPT_REFERER, WireUrl(m_reference).constData());
    // An empty proxy string switches off the proxy environment variables too.
    curl_easy_setopt(easy, CURLOPT_PROXY, m_proxy.toUtf8().constData());
    if (!m_proxy.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
        // A port inside the Proxy text wins; without any, port 80 rather than libcurl's 1080.
        bool ok = false;
        const uint port = m_proxyPort.toUInt(&ok);
        curl_easy_setopt(easy, CURLOPT_PROXYPORT,
                         ok && port > 0 && port <= 65535 ? long(port) : 80L);
        if (!m_username.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_username.toUtf8().constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_password.toUtf8().constData());
        }
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    const QString bind = NetConfig::BindAddress();
    if (!bind.isEmpty())
        curl_easy_setopt(easy, CURLOPT_INTERFACE, ("host!" + bind.toUtf8()).constData());
    if (m_maxBodySize > 0)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maxBodySize));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &THttpCli::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpCli::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    if (!THttpMulti::Instance()->Add(this)) {
        ReleaseTransfer();
        FinishLater(httperrTransport + CURLE_FAILED_INIT);
    }
}

size_t THttpCli::HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<THttpCli*>(user);
    const size_t length = size * count;
    QByteArray line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 200 OK": a new answer begins (after a redirect or an interim answer).
        const QList<QByteArray> parts = line.split(' ');
        self->m_wireStatus = parts.size() > 1 ? parts[1].toInt() : 0;
        self->m_pending.append({TPending::Status, line});
    } else if (!line.isEmpty()) {
        self->m_pending.append({TPending::Header, line});
    }
    return length;
}

size_t THttpCli::WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<THttpCli*>(user);
    const size_t length = size * count;
    // The body of an error answer is not the document; it is dropped.
    if (self->m_wireStatus >= 400) return length;
    if (self->m_maxBodySize > 0 && self->m_wireBodyCount + qint64(length) > self->m_maxBodySize) {
        self->m_capExceeded = true;
        return 0; // makes libcurl stop with a write error
    }
    self->m_wireBodyCount += qint64(length);
    self->m_pending.append({TPending::Body, QByteArray(data, qsizetype(length))});
    return length;
}

void THttpCli::TransferDone(int curlCode) {
    if (!m_easy || m_transferDone) return;
    m_transferDone = true;
    if (m_capExceeded || curlCode == CURLE_FILESIZE_EXCEEDED) {
        m_doneError = httperrBodyTooLarge;
    } else if (curlCode != CURLE_OK) {
        m_doneError = httperrTransport + curlCode;
        m_errorText = QString::fromUtf8(m_errorBuffer.constData());
        if (m_errorText.isEmpty()) m_errorText = curl_easy_strerror(CURLcode(curlCode));
    } else {
        m_doneError = m_wireStatus >= 400 ? m_wireStatus : httperrNoError;
    }
    // Leaving the multi handle here is allowed: this runs after curl_multi_socket_action.
    if (g_multi) g_multi->Detach(this);
}

void THttpCli::DispatchPending() {
    if (m_dispatching || m_state != httpBusy || m_finishing) return;
    m_dispatching = true;
    QPointer<THttpCli> self(this);
    const quint64 request = m_request;
    while (!m_pending.isEmpty()) {
        if (m_finishing || request != m_request) break;
        const TPending item = m_pending.takeFirst();
        if (item.kind == TPending::Status) {
            const int space = item.data.indexOf(' ');
            const int second = space < 0 ? -1 : item.data.indexOf(' ', space + 1);
            m_statusCode = space < 0 ? 0 : item.data.mid(space + 1, second - space - 1).toInt();
            m_reasonPhrase = second < 0 ? QByteArray() : item.data.mid(second + 1);
        } else if (item.kind == TPending::Header) {
            m_lastResponse = item.data;
            if (!Guard([&] { emit OnHeaderData(this); })) return;
        } else {
            if (m_streamFailed) continue;
            if (m_rcvdStream) {
                const qint64 written = m_rcvdStream->write(item.data);
                if (written != item.data.size()) {
                    m_streamFailed = true;
                    m_pending.clear();
                    if (g_multi) g_multi->Detach(this);
                    m_dispatching = false;
                    return FinishLater(httperrStreamWrite);
                }
            }
            m_rcvdCount += item.data.size();
            if (!Guard([&] { emit OnDocData(this, item.data.constData(), int(item.data.size())); }))
                return;
        }
    }
    m_dispatching = false;
    if (m_transferDone && !m_finishing && request == m_request && m_pending.isEmpty())
        FinishLater(m_doneError);
}

void THttpCli::Abort() {
    if (m_state != httpBusy || m_finishing) return;
    if (g_multi) g_multi->Detach(this);
    m_pending.clear();
    m_statusCode = 404;
    m_reasonPhrase = "Connection aborted on request";
    FinishLater(httperrAborted);
}

void THttpCli::FinishLater(int error) {
    m_finishing = true;
    m_doneError = error;
    QMetaObject::invokeMethod(this, &THttpCli::Finish, Qt::QueuedConnection);
}

void THttpCli::Finish() {
    if (m_state != httpBusy || !m_finishing) return;
    ReleaseTransfer();
    m_pending.clear();
    m_finishing = false;
    m_state = httpReady;
    // The handler may free this client; nothing of it is touched afterwards.
    Guard([&] { emit OnRequestDone(this, httpGET, m_doneError); });
}
