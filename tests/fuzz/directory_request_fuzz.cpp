// The directory server's reading of a request target: its page and, for a login, the checked
// values of the query. Whatever a login accepts must be what the list formats can carry, and
// must read back the same when a client sends it again.
#include "LoginRequest.h"

#include <QUrl>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void CheckLogin(const QByteArray& rawQuery) {
    const LoginRequest::Login login = LoginRequest::ParseLogin(rawQuery);
    LoginRequest::IsFirewallQuery(rawQuery);
    if (login.error != LoginRequest::Error::None) return;
    const UserAnnounce& user = login.user;
    if (!LoginRequest::IsValidNick(user.nick)) std::abort();
    if (login.password.isEmpty() || login.password.size() > LoginRequest::kMaxPasswordBytes)
        std::abort();
    if (user.songCount < 0 || user.sharedMB < 0 || user.port < 1 || user.port > 65535 ||
        user.connType < 0 || user.connType > 9)
        std::abort();

    // The same values, each percent-encoded on its own as the client sends them.
    QByteArray again = "user=" + user.nick.toPercentEncoding() +
                       "&pass=" + login.password.toPercentEncoding() +
                       "&song_count=" + QByteArray::number(user.songCount) +
                       "&song_size=" + QByteArray::number(user.sharedMB) +
                       "&port=" + QByteArray::number(user.port) +
                       "&conn_type=" + QByteArray::number(user.connType) + "&sec_pass=qvx";
    if (login.update) again += "&update=&";
    const LoginRequest::Login reread = LoginRequest::ParseLogin(again);
    if (reread.error != LoginRequest::Error::None || reread.user.nick != user.nick ||
        reread.password != login.password || reread.user.songCount != user.songCount ||
        reread.user.sharedMB != user.sharedMB || reread.user.port != user.port ||
        reread.user.connType != user.connType || reread.update != login.update)
        std::abort();
}

void CheckNick(const QByteArray& nick) {
    const QByteArray folded = LoginRequest::FoldNick(nick);
    if (LoginRequest::FoldNick(folded) != folded) std::abort();
    if (folded.size() > nick.size()) std::abort();
    if (LoginRequest::IsValidNewNick(nick)) {
        if (!LoginRequest::IsValidNick(nick)) std::abort();
        // A nick that may be registered folds to itself but for the case of its letters.
        if (folded.size() != nick.size() || folded != nick.toLower()) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // As the HTTP layer hands it over: the request target read as an encoded URL.
    const QUrl url = QUrl::fromEncoded(bytes);
    LoginRequest::RouteOf(url);
    CheckLogin(LoginRequest::RawQuery(url));
    // And the bytes taken as a query as they are.
    CheckLogin(bytes);
    const LoginRequest::Query query(bytes);
    for (const auto& pair : query.pairs) {
        if (!query.Has(pair.first)) std::abort();
        CheckNick(pair.second);
    }
    CheckNick(bytes.left(16));
    return 0;
}
