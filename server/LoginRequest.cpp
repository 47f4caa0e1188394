/*
 * Maps a request path to one of the directory's pages and turns a login query into a checked Login
 * value. Query splits the raw query once into decoded pairs. ParseLogin reads its fields through
 * Value and Has and tests each with ParseNumber, IsValidNick and IsValidSecPass, stopping at the
 * first check that fails. FoldNick and IsValidNewNick give the stricter rules used when nicks are
 * registered and compared.
 */
#include "LoginRequest.h"

#include "base/Crypt.h"

#include <climits>

namespace LoginRequest {

Route RouteOf(const QUrl& url) {
    // The path is compared in encoded form with exact equality, so "/cgi-bin/login" and
    // "/cgi-bin/login2" cannot be mistaken for one another, whatever the order of the tests.
    const QString path = url.path(QUrl::FullyEncoded);
    if (path == QLatin1String("/cgi-bin/login2")) return Route::Login;
    if (path == QLatin1String("/cgi-bin/login")) return Route::FirewallLogin;
    if (path == QLatin1String("/mp3board/search")) return Route::CataloguePage;
    if (path == QLatin1String("/evenbetterbin/nph-cdcat08.cgi")) return Route::ShopPage;
    if (path.startsWith(QLatin1String("/music/"))) return Route::Song;
    return Route::File;
}

QByteArray RawQuery(const QUrl& url) {
    return url.query(QUrl::FullyEncoded).toLatin1();
}

Query::Query(const QByteArray& raw) {
    for (const QByteArray& piece : raw.split('&')) {
        // Empty pieces, as in "a=1&&b=2" or from a trailing "&", are skipped rather than becoming
        // empty keys.
        if (piece.isEmpty()) continue;
        const qsizetype eq = piece.indexOf('=');
        // The split on "=" happens before decoding, so an encoded "%3D" in a key stays part of the
        // key.
        const QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? piece : piece.left(eq));
        const QByteArray value =
            eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(piece.mid(eq + 1));
        pairs.append({key, value});
    }
}

bool Query::Has(const QByteArray& key) const {
    for (const auto& pair : pairs) {
        if (pair.first == key) return true;
    }
    return false;
}

// Scans from the front, so for "user=a&user=b" the value is "a". A missing key and a key with no
// "=" both give an empty value, which only Has tells apart.
QByteArray Query::Value(const QByteArray& key) const {
    for (const auto& pair : pairs) {
        if (pair.first == key) return pair.second;
    }
    return {};
}

Login ParseLogin(const QByteArray& rawQuery) {
    const Query query(rawQuery);
    Login login;
    login.user.nick = query.Value("user");
    login.password = query.Value("pass");
    login.update = query.Has("update");
    // The nick is checked first, so a bad nick reports BadNick even when other fields are wrong
    // too; on any error the fields read so far stay filled in.
    if (!IsValidNick(login.user.nick)) {
        login.error = Error::BadNick;
        return login;
    }
    if (login.password.isEmpty() || login.password.size() > kMaxPasswordBytes ||
        !ParseNumber(query.Value("song_count"), 0, INT_MAX, &login.user.songCount) ||
        !ParseNumber(query.Value("song_size"), 0, INT_MAX, &login.user.sharedMB) ||
        !ParseNumber(query.Value("port"), 1, 65535, &login.user.port) ||
        !ParseNumber(query.Value("conn_type"), 0, 9, &login.user.connType)) {
        login.error = Error::BadRequest;
        return login;
    }
    if (!IsValidSecPass(query.Value("sec_pass"))) {
        login.error = Error::BadSecPass;
        return login;
    }
    login.error = Error::None;
    return login;
}

bool IsFirewallQuery(const QByteArray& rawQuery) {
    return Query(rawQuery).Value("firewall") == "1";
}

bool ParseNumber(const QByteArray& text, qint64 min, qint64 max, int* out) {
    // At most 10 digits keep the value below 10^10, far inside qint64, so the loop cannot
    // overflow. For example, port "65536" parses but fails the 1..65535 range.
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

bool IsValidSecPass(const QByteArray& value) {
    static const QByteArray plain = QByteArrayLiteral("qvx");
    // Computed once, on the first call, and compared by exact bytes.
    static const QByteArray scrambled = EnCrypt(plain);
    return value == plain || value == scrambled;
}

bool IsValidNick(const QByteArray& nick) {
    if (nick.isEmpty() || nick.size() > 8) return false;
    for (const char c : nick) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 128 and above pass here; only IsValidNewNick refuses them.
        if (u < 32 || u == 127 || c == '#' || c == '>' || c == '|') return false;
    }
    return true;
}

bool IsValidNewNick(const QByteArray& nick) {
    if (!IsValidNick(nick) || nick.front() == ' ' || nick.back() == ' ') return false;
    for (const char c : nick) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) return false;
    }
    return true;
}

// Example: "  Bob " becomes "bob". Bytes outside A-Z, including those above 127, are kept as they
// are.
QByteArray FoldNick(const QByteArray& nick) {
    qsizetype begin = 0;
    qsizetype end = nick.size();
    while (begin < end && nick[begin] == ' ')
        ++begin;
    while (end > begin && nick[end - 1] == ' ')
        --end;
    QByteArray folded = nick.mid(begin, end - begin);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return folded;
}

} // namespace LoginRequest
