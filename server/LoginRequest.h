#pragma once
// The directory's reading of a request target: which page it names and, for a login, the
// values of its query, checked. Kept apart from the HTTP server so that it can be fuzzed alone.
#include "OnlineDirectory.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

namespace LoginRequest {

// The catalogue's result pages, its shop page and its songs (Catalogue.h) besides the logins;
// anything else is a static file.
enum class Route { Login, FirewallLogin, CataloguePage, ShopPage, Song, File };

// Which page a request's path names (the path as sent, still percent-encoded).
Route RouteOf(const QUrl& url);

// The raw query of a request target, still percent-encoded.
QByteArray RawQuery(const QUrl& url);

// The query as key/value pairs, each percent-decoded on its own; the first of a repeated key
// wins. Pieces without "=" count as keys with an empty value.
struct Query {
    QList<QPair<QByteArray, QByteArray>> pairs;

    explicit Query(const QByteArray& raw);
    bool Has(const QByteArray& key) const;
    QByteArray Value(const QByteArray& key) const;
};

enum class Error { None, BadNick, BadRequest, BadSecPass };

struct Login {
    Error error = Error::BadRequest;
    UserAnnounce user; // all but the address, which comes from the connection
    QByteArray password;
    bool update = false; // a keep-alive: answer with the changes
};

constexpr int kMaxPasswordBytes = 64;

// Reads a login query (user, pass, song_count, song_size, port, conn_type, sec_pass, update).
Login ParseLogin(const QByteArray& rawQuery);

// True for the query of the firewall login ("firewall=1").
bool IsFirewallQuery(const QByteArray& rawQuery);

// A decimal number of 1..10 digits in min..max; anything else is refused.
bool ParseNumber(const QByteArray& text, qint64 min, qint64 max, int* out);

// The sec_pass values clients send: the plain text and its scrambled form.
bool IsValidSecPass(const QByteArray& value);

// A nick the list formats can carry: 1..8 bytes, none of "#", ">", "|" or a control code.
bool IsValidNick(const QByteArray& nick);

// What a nick may be when it is registered now: printable ASCII with no blank at either end.
// Older registrations may hold other bytes and keep working.
bool IsValidNewNick(const QByteArray& nick);

// The form under which two nicks count as the same person to a reader: blanks at both ends
// dropped, A-Z folded to a-z.
QByteArray FoldNick(const QByteArray& nick);

} // namespace LoginRequest
