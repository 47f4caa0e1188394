#include "directory/HTTPLogin.h"

#include "directory/OnlineUsers.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "library/ZipService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <curl/curl.h>

namespace {

const char* const kTagCreate = "HttpClasses/HttpClasses/THttpLogin.Create";
const char* const kTagLogin = "HttpClasses/HttpClasses/THttpLogin.Login";
const char* const kTagDone = "HttpClasses/HttpClasses/THttpLogin.OnRequestDone";
const char* const kTagKeepAlive = "HttpClasses/HttpClasses/THttpLogin.OnKeepAliveTimer";

bool KeptByURLEncode(uchar c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '&' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '_';
}

QByteArray EncodeBytes(const QByteArray& bytes, bool value) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        const uchar c = uchar(ch);
        if (KeptByURLEncode(c) && !(value && (c == '&' || c == '='))) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

QByteArray Encode(const QString& text, bool value) {
    return EncodeBytes(text.toUtf8(), value);
}

} // namespace

THTTPLogin::THTTPLogin(TOnlineUsers* users, QObject* parent) : QObject(parent), m_users(users) {
    try {
        m_keepAliveTimer.setInterval(DefaultKeepAliveMs);
        connect(&m_keepAliveTimer, &QTimer::timeout, this, &THTTPLogin::OnKeepAliveTimer);
        m_applyTimer.setSingleShot(true);
        m_applyTimer.setInterval(0);
        connect(&m_applyTimer, &QTimer::timeout, this, &THTTPLogin::ApplySlice);
        m_earlyRefreshTimer.setSingleShot(true);
        connect(&m_earlyRefreshTimer, &QTimer::timeout, this, &THTTPLogin::RefreshEarly);
    } catch (...) {
        LogError(kTagCreate);
    }
}

THTTPLogin::~THTTPLogin() {
    DropRequest();
}

void THTTPLogin::SetKeepAliveInterval(int ms) {
    m_keepAliveTimer.setInterval(qMax(1, ms));
}

QByteArray THTTPLogin::URLEncode(const QString& text) {
    return Encode(text, false);
}

QByteArray THTTPLogin::URLEncodeValue(const QString& text) {
    return Encode(text, true);
}

QString THTTPLogin::LoginURL(const TLoginValues& v, bool keepAlive) {
    QByteArray url =
        URLEncode(v.ServerAddress + "/cgi-bin/login2") + "?user=" + URLEncodeValue(v.User) +
        "&pass=" + URLEncodeValue(v.Pass) + "&song_count=" + QByteArray::number(v.SongCount) +
        "&song_size=" + QByteArray::number(v.SongSize) + "&port=" + URLEncodeValue(v.Port) +
        "&conn_type=" + QByteArray::number(v.ConnType) +
        "&sec_pass=" + EncodeBytes(v.SecPass, true);
    if (keepAlive) url += "&update=&";
    return QString::fromLatin1(url);
}

QString THTTPLogin::FirewallURL(const QString& serverAddress) {
    return QString::fromLatin1(URLEncode(serverAddress + "/cgi-bin/login?firewall=1"));
}

void THTTPLogin::DropRequest() {
    // A request still running, or a reply still being applied, is forgotten: its answer must not
    // be applied over a newer one.
    m_applyTimer.stop();
    m_pending.reset();
    if (m_http) {
        disconnect(m_http, &THttpCli::OnRequestDone, nullptr, nullptr);
        m_http->Abort();
        m_http->deleteLater();
        m_http = nullptr;
    }
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
}

THTTPLogin::Failure THTTPLogin::Classify(int error) {
    switch (error) {
    case THttpCli::httperrNoError:
    case THttpCli::httperrBodyTooLarge:
    case THttpCli::httperrStreamWrite:
        return Failure::BadReply;
    case 400:
        return Failure::BadNick;
    case 403:
        return Failure::WrongPassword;
    default:
        break;
    }
    // Aborted means the keep-alive gave up waiting for an answer.
    if (error >= 400 && error < THttpCli::httperrTransport) return Failure::ServerError;
    switch (error - THttpCli::httperrTransport) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
        return Failure::Untrusted;
    default:
        break;
    }
    return Failure::Unreachable;
}

int THTTPLogin::FailureTextNumber(Failure why) {
    switch (why) {
    case Failure::WrongPassword:
        return 171;
    case Failure::BadNick:
        return 172;
    case Failure::ServerError:
        return 173;
    case Failure::Unreachable:
        return 174;
    case Failure::Untrusted:
        return UntrustedTextNumber;
    case Failure::BadReply:
        break;
    }
    return 175;
}

void THTTPLogin::Login(const QString& url) {
    m_failureTold = false;
    Send(url);
}

void THTTPLogin::Send(const QString& url) {
    try {
        DropRequest();
        m_url = url;
        auto* http = new THttpCli(this);
        m_http = http;
        http->SetURL(url);
        http->SetMaxBodySize(m_maxReplyBytes);

        QDir().mkpath(DataFolder::TempPath());
        m_tempFileName =
            DataFolder::TempPath() + QString::number(QRandomGenerator::global()->bounded(1000000));
        QFile::remove(m_tempFileName);
        m_stream = std::make_unique<QFile>(m_tempFileName);
        if (!m_stream->open(QIODevice::WriteOnly)) {
            m_stream.reset();
            throw std::runtime_error("reply file");
        }
        http->SetRcvdStream(m_stream.get());
        connect(http, &THttpCli::OnRequestDone, this,
                [this](THttpCli* sender, THttpCli::THttpRequest, int error) {
                    OnRequestDone(sender, error);
                });
        m_keepAliveTimer.start();
        http->GetASync();
    } catch (...) {
        LogError(kTagLogin);
        // The keep-alive still runs, so the next tick tries again.
        if (!m_keepAliveTimer.isActive()) m_keepAliveTimer.start();
    }
}

void THTTPLogin::OnKeepAliveTimer() {
    try {
        // The reply being applied is the newest there is; the next tick announces again.
        if (m_pending) return;
        if (m_http && m_http->State() != THttpCli::httpReady) {
            // The server has not answered in a whole interval: give up on it, send next time.
            m_http->Abort();
            return;
        }
        if (!m_currentValues) return;
        Send(LoginURL(m_currentValues(), m_haveList));
    } catch (...) {
        LogError(kTagKeepAlive);
    }
}

void THTTPLogin::RefreshEarly() {
    try {
        if (!m_keepAliveTimer.isActive() || !m_currentValues) return;
        if (m_lastEarlyRefresh.isValid() && !m_lastEarlyRefresh.hasExpired(m_earlyRefreshMs)) {
            if (!m_earlyRefreshTimer.isActive())
                m_earlyRefreshTimer.start(int(m_earlyRefreshMs - m_lastEarlyRefresh.elapsed()) + 1);
            return;
        }
        // A request on its way brings the changes anyway.
        if (m_http && m_http->State() != THttpCli::httpReady) return;
        m_lastEarlyRefresh.start();
        Send(LoginURL(m_currentValues(), m_haveList));
    } catch (...) {
        LogError(kTagKeepAlive);
    }
}

void THTTPLogin::OnRequestDone(THttpCli* sender, int error) {
    if (sender != m_http) return;
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
    m_http = nullptr;
    m_lastErrorText = error ? sender->ErrorText() : QString();
    sender->deleteLater();

    bool started = false;
    try {
        // A failed or empty reply stays in temp/ until it is emptied at exit.
        if (error == 0 && QFileInfo(m_tempFileName).size() > 0)
            started = StartApply(m_url.contains("update="));
    } catch (...) {
        started = false;
    }
    if (!started) {
        Fail(error);
        return;
    }
    // Unpacking and reading was this turn's work; the lines follow from the next turn on.
    m_applyTimer.start();
}

void THTTPLogin::Fail(int error) {
    m_haveList = false;
    const Failure why = Classify(error);
    if (IsRefusal(why) && m_users->Count() > 0) {
        // Turned away: the list of a session that no longer exists would pretend to be current.
        m_users->Clear();
    }
    const bool first = !m_failureTold;
    m_failureTold = true;
    emit ReplyFailed(error, first);
}

bool THTTPLogin::StartApply(bool update) {
    ZipService::UnpackLimits limits;
    limits.maxEntryBytes = m_maxReplyBytes;
    limits.maxTotalBytes = m_maxReplyBytes * 2;
    const QString temp = DataFolder::TempPath();
    QString zipError;
    // Entries with unsafe names are skipped by the unpacker; whatever list it did write is used.
    ZipService::Unpack(m_tempFileName, temp, limits, true, nullptr, &zipError);

    TPendingReply reply;
    reply.Update = update;
    reply.ReplyFile = m_tempFileName;
    reply.ListFile = temp + (update ? "changes.txt" : "users.txt");
    QFile file(reply.ListFile);
    if (!file.open(QIODevice::ReadOnly)) {
        LogError(kTagDone);
        return false;
    }
    reply.Text = file.readAll();
    file.close();

    // A whole list replaces what the directory held.
    if (!update) {
        m_users->Clear();
        m_users->Reserve(reply.Text.count('\n') + 1);
    }
    m_pending = std::move(reply);
    return true;
}

void THTTPLogin::ApplySlice() {
    if (!m_pending) return;
    // A handler run by a line (a resumed download, a view) may start a new request, which drops
    // this reply: the text is held here, and the reply is looked at again after each line.
    const QByteArray text = m_pending->Text;
    const qsizetype n = text.size();
    QElapsedTimer clock;
    clock.start();
    int lines = 0;
    try {
        while (m_pending && m_pending->Next < n) {
            // Lines end with CR LF, LF or CR; empty lines are skipped.
            qsizetype end = m_pending->Next;
            while (end < n && text[end] != '\n' && text[end] != '\r')
                ++end;
            const QByteArrayView line(text.constData() + m_pending->Next, end - m_pending->Next);
            m_pending->Next = end + 1;
            if (line.isEmpty()) continue;
            bool ok;
            if (m_pending->Update) {
                ok = m_users->ApplyChange(line);
            } else {
                if (!m_pending->StatusShown) {
                    m_pending->StatusShown = true;
                    emit StatusTextChanged(135);
                }
                ok = m_users->AddUser(line);
            }
            if (!m_pending) return;
            if (!ok) return EndApply(false);
            if ((++lines & 255) == 0 && clock.elapsed() >= m_applySliceMs) break;
        }
    } catch (...) {
        m_pending.reset();
        Fail(THttpCli::httperrNoError);
        return;
    }
    if (!m_pending) return;
    if (m_pending->Next < n)
        m_applyTimer.start();
    else
        EndApply(true);
}

void THTTPLogin::EndApply(bool whole) {
    const TPendingReply reply = std::move(*m_pending);
    m_pending.reset();
    // The records applied before a bad line are in the directory: the views show them.
    m_users->ListApplied();
    emit ReplyApplied();
    if (!whole) {
        // The reply and list stay in temp/ for a look at the line.
        LogError(kTagDone);
        Fail(THttpCli::httperrNoError);
        return;
    }
    m_haveList = true;
    m_failureTold = false;
    QFile::remove(reply.ListFile);
    QFile::remove(reply.ReplyFile);
}
