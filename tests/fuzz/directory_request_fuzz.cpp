// The directory server's reading of a request target: its page and, for a login, the checked
// values of the query. Whatever a login accepts must be what the list formats can carry, and
// must read back the same when a client sends it again. The catalogue's requests too: a song
// path never names anything outside the folder, a range stays inside the file, and a result
// page carries every name it shows, and its query, to the client's reader unchanged.
#include "Catalogue.h"
#include "LoginRequest.h"

#include "library/StringHandling.h"
#include "search/WebSearch.h"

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

void CheckCatalogueRequest(const QByteArray& rawQuery, const QByteArray& encodedPath) {
    const CatalogueRequest::Search search = CatalogueRequest::ParseSearch(rawQuery);
    if (search.ok && (search.page < 1 || search.page > CatalogueRequest::kMaxPage)) std::abort();
    if (search.query != search.query.trimmed()) std::abort();
    CatalogueRequest::ParseShopQuery(rawQuery);

    const QString name = CatalogueRequest::SongName(encodedPath);
    if (!name.isEmpty() && (name.startsWith('.') || name.contains('/') || name.contains('\\') ||
                            name.contains(QChar(0))))
        std::abort();

    for (const qint64 size : {qint64(0), qint64(1), qint64(1000), qint64(1) << 40}) {
        qint64 first = -1, length = -1;
        if (CatalogueRequest::ParseRange(rawQuery, size, &first, &length) ==
                CatalogueRequest::Range::Part &&
            (first < 0 || length < 1 || first + length > size))
            std::abort();
    }
}

QByteArrayList PageLines(const QByteArray& page) {
    QByteArrayList lines;
    LoadMemoFromMemoryStream(lines, page);
    return lines;
}

// The text as a song name and as a query: every name the page can carry comes out of the
// reader as it went in, one link to it per row, and the next page's address reads back as the
// same query.
void CheckResultPage(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes.left(200));
    const QString query = text.trimmed();
    const QByteArray base = "http://h:1/mp3board/search?search=";
    QList<CatalogueSong> songs;
    for (int i = 0; i <= CataloguePages::kRowsPerPage; ++i)
        songs.append({text + QString::number(i), i});
    const TScrapedPage page = WebScrapers::Mp3Board(
        PageLines(CataloguePages::Results(songs, query, 1, "http://h:1")), base);
    const bool carried = CataloguePages::CanCarry(songs[0].name);
    if (page.Links.size() != (carried ? CataloguePages::kRowsPerPage : 0)) std::abort();
    for (qsizetype i = 0; i < page.Links.size(); ++i) {
        const QByteArray name = songs[i].name.toUtf8();
        if (page.Links[i].Url != "http://h:1/music/" + name.toPercentEncoding()) std::abort();
        if (page.Links[i].Name != ImproveMP3FileName(name)) std::abort();
    }
    if (!carried) return;
    if (page.NextPages.size() != 1) std::abort();
    const QByteArray prefix = "http://h:1/mp3board/search?";
    if (!page.NextPages[0].startsWith(prefix)) std::abort();
    const CatalogueRequest::Search next =
        CatalogueRequest::ParseSearch(page.NextPages[0].mid(prefix.size()));
    if (!next.ok || next.page != 2 || next.query != query) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // As the HTTP layer hands it over: the request target read as an encoded URL.
    const QUrl url = QUrl::fromEncoded(bytes);
    LoginRequest::RouteOf(url);
    CheckLogin(LoginRequest::RawQuery(url));
    CheckCatalogueRequest(LoginRequest::RawQuery(url), url.path(QUrl::FullyEncoded).toLatin1());
    CheckCatalogueRequest(bytes, bytes);
    CheckResultPage(bytes);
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
