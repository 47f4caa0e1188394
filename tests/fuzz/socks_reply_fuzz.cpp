// Plays an arbitrary SOCKS server against the handshake: it must end in Done or Failed or keep
// waiting, never read past what it was given, and hand back only bytes that followed the reply.
#include "net/Socks.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const TSocksHandshake::TLevel levels[] = {TSocksHandshake::TLevel::Socks4,
                                              TSocksHandshake::TLevel::Socks4A,
                                              TSocksHandshake::TLevel::Socks5};
    const auto level = levels[data[0] % 3];
    const bool authenticate = data[0] & 4;
    const char* host = (data[0] & 8) ? "10.0.0.1" : "irc.example.net";
    TSocksHandshake handshake(level, host, 6667, "user", "pass", authenticate);
    QByteArray out;
    if (handshake.Start(&out) == TSocksHandshake::TStatus::Failed) return 0;
    const QByteArray replies(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const qsizetype piece = 1 + data[1] % 16;
    TSocksHandshake::TStatus status = TSocksHandshake::TStatus::NeedMore;
    for (qsizetype at = 0; at < replies.size() && status == TSocksHandshake::TStatus::NeedMore;
         at += piece) {
        status = handshake.Feed(replies.mid(at, piece), &out);
        if (status == TSocksHandshake::TStatus::Done) {
            const QByteArray rest = handshake.TakeLeftover();
            const QByteArray fed = replies.left(std::min(replies.size(), at + piece));
            if (!fed.endsWith(rest)) abort();
        }
        if (status == TSocksHandshake::TStatus::Failed && handshake.ErrorCode() == 0) abort();
    }
    return 0;
}
