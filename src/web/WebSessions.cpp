/*
 * Keeps the web remote's signed-in sessions in a hash keyed by the SHA-256 hex of each random id,
 * optionally mirrored to a file that SetStore reads once and Save rewrites whole after each
 * change. Create and LoginFailed call Expire first, and Touch checks its own session, so sessions
 * past their idle or remembered lifetime vanish as calls come in and the file follows. Failed
 * logins are counted per address to block repeated guessing. Free functions beside the class make
 * random tokens, compare secrets, read a cookie, and check Host and Origin headers against the
 * listening address.
 */
#include "web/WebSessions.h"

#include "base/ErrorLog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>

namespace {
const QByteArray kStoreHeader = "quaver-web-sessions 1";
} // namespace

WebSessions::WebSessions(const WebSessionLimits& limits) : m_limits(limits) {}

qint64 WebSessions::Now() const {
    return QDateTime::currentMSecsSinceEpoch() + m_offsetMs;
}

// The hex digest is always 64 characters, which is why SetStore skips any line whose first field
// has another length; the file holds only these hashes.
QByteArray WebSessions::HashOf(const QByteArray& id) {
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex();
}

bool WebSessions::Expired(const Session& s, qint64 now) const {
    // A remembered session ignores idleness: with the defaults, one created 31 days ago has
    // expired even if used a minute ago, while an unremembered one ends after 12 idle hours; at
    // exactly the limit it is still live.
    if (s.Remember) return now - s.CreatedMs > m_limits.RememberMs;
    return now - s.LastUsedMs > m_limits.IdleMs;
}

void WebSessions::SetStore(const QString& file, const QByteArray& passwordStamp) {
    m_file = file;
    m_stamp = passwordStamp;
    m_sessions.clear();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return;
    // A session file is small; one much larger is not ours.
    const QList<QByteArray> lines = in.read(4 * 1024 * 1024).split('\n');
    // The first line must be the header, a tab and the stamp. On a mismatch the map is already
    // empty, so Save rewrites the file with only the new header line.
    if (lines.value(0).trimmed() != kStoreHeader + '\t' + m_stamp) {
        // Made under another password (or damaged): every session in it has ended.
        Save();
        return;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].trimmed().split('\t');
        if (f.size() != 4 || f[0].size() != 64) continue;
        bool ok1 = false, ok2 = false;
        Session s;
        s.CreatedMs = f[1].toLongLong(&ok1);
        s.LastUsedMs = f[2].toLongLong(&ok2);
        s.Remember = f[3] == "1";
        // Starting from the file's value lets Touch count its ten-minute write interval from what
        // is already on disk.
        s.SavedUseMs = s.LastUsedMs;
        if (!ok1 || !ok2) continue;
        // The token against cross-site requests is made anew: the page asks for it again.
        s.Csrf = WebRandomToken(32);
        m_sessions.insert(f[0], s);
        // Lines beyond MaxSessions are ignored and disappear at the next Save.
        if (m_sessions.size() >= m_limits.MaxSessions) break;
    }
    Expire();
}

void WebSessions::Save() {
    if (m_file.isEmpty()) return;
    QByteArray out = kStoreHeader + '\t' + m_stamp + '\n';
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        // Every session's saved time is brought up to date because the whole file is rewritten.
        it->SavedUseMs = it->LastUsedMs;
        out += it.key() + '\t' + QByteArray::number(it->CreatedMs) + '\t' +
               QByteArray::number(it->LastUsedMs) + '\t' + (it->Remember ? "1" : "0") + '\n';
    }
    // QSaveFile replaces the file only on commit, so a failed write leaves the previous store in
    // place; permissions are narrowed to the owner only after success.
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit())
        LogError("WebRemote/SaveSessions");
    else
        QFile::setPermissions(m_file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QByteArray WebSessions::Create(QByteArray* csrf, bool remember) {
    Expire();
    // After expiry, the least recently used sessions are dropped until there is room for one more,
    // each found by a linear scan.
    while (m_sessions.size() >= m_limits.MaxSessions) {
        auto oldest = std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const Session& a, const Session& b) { return a.LastUsedMs < b.LastUsedMs; });
        m_sessions.erase(oldest);
    }
    const QByteArray id = WebRandomToken(32);
    *csrf = WebRandomToken(32);
    Session s;
    s.Csrf = *csrf;
    s.LastUsedMs = s.CreatedMs = Now();
    s.Remember = remember;
    // The map and the file get only the hash; the id itself goes back to the caller for the
    // cookie.
    m_sessions.insert(HashOf(id), s);
    Save();
    return id;
}

QByteArray WebSessions::Touch(const QByteArray& id) {
    if (id.isEmpty()) return QByteArray();
    auto it = m_sessions.find(HashOf(id));
    if (it == m_sessions.end()) return QByteArray();
    const qint64 now = Now();
    if (Expired(*it, now)) {
        m_sessions.erase(it);
        Save();
        return QByteArray();
    }
    it->LastUsedMs = now;
    const QByteArray csrf = it->Csrf;
    // The last use is written now and then, not on every request: what a restart may lose is
    // a few minutes of a twelve-hour idle time.
    if (now - it->SavedUseMs > 10 * 60 * 1000) Save();
    return csrf;
}

void WebSessions::Remove(const QByteArray& id) {
    if (m_sessions.remove(HashOf(id))) Save();
}

void WebSessions::RemoveAll() {
    m_sessions.clear();
    Save();
}

void WebSessions::Expire() {
    const qint64 now = Now();
    bool gone = false;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (Expired(*it, now)) {
            it = m_sessions.erase(it);
            gone = true;
        } else {
            ++it;
        }
    }
    if (gone) Save();
    // Failure times older than the window are dropped, and an address's entry is removed once it
    // has no times and its block has passed, so the table does not grow without end.
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        it->Times.removeIf([&](qint64 t) { return now - t > m_limits.FailureWindowMs; });
        if (it->Times.isEmpty() && it->BlockedUntilMs <= now)
            it = m_failures.erase(it);
        else
            ++it;
    }
}

bool WebSessions::Blocked(const QHostAddress& address) {
    return BlockedForMs(address) > 0;
}

qint64 WebSessions::BlockedForMs(const QHostAddress& address) {
    const auto it = m_failures.constFind(address.toString().toLatin1());
    if (it == m_failures.constEnd()) return 0;
    // A block that has passed reads as 0 even while its entry still exists.
    return std::max<qint64>(0, it->BlockedUntilMs - Now());
}

void WebSessions::LoginFailed(const QHostAddress& address) {
    Expire();
    Failures& f = m_failures[address.toString().toLatin1()];
    const qint64 now = Now();
    f.Times.append(now);
    // With the defaults, the fifth failure within a minute blocks the address for a minute;
    // clearing the times makes counting start over afterwards.
    if (f.Times.size() >= m_limits.Failures) {
        f.BlockedUntilMs = now + m_limits.BlockMs;
        f.Times.clear();
    }
}

void WebSessions::LoginSucceeded(const QHostAddress& address) {
    m_failures.remove(address.toString().toLatin1());
}

QByteArray WebRandomToken(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool WebSecretsEqual(const QByteArray& a, const QByteArray& b) {
    // Different lengths fail at once, so only the contents are compared in constant time; an empty
    // secret never matches.
    if (a.size() != b.size() || a.isEmpty()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= uchar(a[i]) ^ uchar(b[i]);
    return diff == 0;
}

QByteArray WebCookieValue(const QList<QByteArray>& cookieHeaders, const QByteArray& name) {
    for (const QByteArray& header : cookieHeaders) {
        for (const QByteArray& pair : header.split(';')) {
            const QByteArray p = pair.trimmed();
            const qsizetype eq = p.indexOf('=');
            // eq > 0 skips pairs with no name; the first matching pair across all headers wins,
            // and its value is returned as written, quotes included.
            if (eq > 0 && p.left(eq).trimmed() == name) return p.mid(eq + 1).trimmed();
        }
    }
    return QByteArray();
}

namespace {

// The host and port of a Host header; false when it is not one.
bool SplitHost(const QByteArray& header, QString* host, quint16* port) {
    const QByteArray h = header.trimmed();
    QByteArray portText;
    // "[::1]:8080" gives host "::1" and port 8080, and "[::1]" gives port 80; an unbracketed host
    // with more than one colon, or one ending in a bare colon, is refused.
    if (h.startsWith('[')) {
        const qsizetype close = h.indexOf(']');
        if (close < 0) return false;
        *host = QString::fromLatin1(h.mid(1, close - 1));
        const QByteArray rest = h.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':')) return false;
        portText = rest.mid(1);
        if (rest.startsWith(':') && portText.isEmpty()) return false;
    } else {
        if (h.count(':') > 1) return false;
        const qsizetype colon = h.indexOf(':');
        *host = QString::fromLatin1(colon < 0 ? h : h.left(colon));
        if (colon >= 0) {
            portText = h.mid(colon + 1);
            if (portText.isEmpty()) return false;
        }
    }
    if (host->isEmpty()) return false;
    if (portText.isEmpty()) {
        *port = 80;
        return true;
    }
    // Only ASCII digits are accepted before conversion, and 0 or values above 65535 are refused.
    for (const char c : portText)
        if (c < '0' || c > '9') return false;
    bool ok = false;
    const uint n = portText.toUInt(&ok);
    if (!ok || n == 0 || n > 65535) return false;
    *port = quint16(n);
    return true;
}

bool ListensEverywhere(const QHostAddress& a) {
    return a == QHostAddress::Any || a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6;
}

} // namespace

bool WebHostAllowed(const QByteArray& header, const WebHostRule& rule) {
    QString host;
    quint16 port = 0;
    if (!SplitHost(header, &host, &port)) return false;
    // A name the user listed is the user's own (a TLS proxy in front may pass it with its own
    // port, or none); it cannot be an attacker's name pointed at this machine.
    for (const QString& name : rule.Names) {
        const QString n = name.trimmed();
        if (!n.isEmpty() && n.compare(host, Qt::CaseInsensitive) == 0) return true;
    }
    // Listed names skip the port check above; every other host must carry the listening port, so a
    // header without one (taken as 80) passes only when listening on 80.
    if (port != rule.Port) return false;
    const QHostAddress address(host);
    if (!address.isNull() && !host.contains('%')) {
        if (ListensEverywhere(rule.Listen)) {
            for (const QHostAddress& local : rule.LocalAddresses)
                if (local.isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) return true;
            return false;
        }
        return rule.Listen.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
    }
    // The only unlisted name accepted is "localhost", and only when listening on loopback or on
    // every address.
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 &&
           (rule.Listen.isLoopback() || ListensEverywhere(rule.Listen));
}

bool WebOriginAllowed(const QByteArray& origin, const QByteArray& host) {
    if (origin.isEmpty()) return true;
    const QByteArray o = origin.trimmed();
    const QByteArray h = host.trimmed();
    // Behind a TLS proxy the page's origin is https:// with the same host.
    return o.compare("http://" + h, Qt::CaseInsensitive) == 0 ||
           o.compare("https://" + h, Qt::CaseInsensitive) == 0;
}
