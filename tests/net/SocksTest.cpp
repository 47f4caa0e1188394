/*
 * Exercises TSocksHandshake, a SOCKS client state machine that owns no socket: Start writes the
 * first request into an output buffer, and each Feed takes one chunk of the proxy's reply and may
 * write the next request. Both return NeedMore, Done or Failed. After Done, TakeLeftover returns
 * any bytes that followed the final reply; after Failed, ErrorCode gives an errno value. The tests
 * check level parsing, the exact request bytes for levels 4, 4A and 5, and how each kind of
 * refusal maps to an errno code.
 */
#include "net/Socks.h"

#include <gtest/gtest.h>

#include <QList>

#include <cerrno>

using TLevel = TSocksHandshake::TLevel;
using TStatus = TSocksHandshake::TStatus;

TEST(Socks, LevelTexts) {
    struct Case {
        const char* text;
        bool ok;
        TLevel level;
    };
    // The A suffix is accepted in either case, while empty, unknown and longer texts are refused.
    // The level is compared only when parsing succeeds.
    for (const Case& c : {Case{"4", true, TLevel::Socks4}, Case{"4A", true, TLevel::Socks4A},
                          Case{"4a", true, TLevel::Socks4A}, Case{"5", true, TLevel::Socks5},
                          Case{"", false, TLevel::Socks5}, Case{"6", false, TLevel::Socks5},
                          Case{"45", false, TLevel::Socks5}}) {
        TLevel level = TLevel::Socks5;
        EXPECT_EQ(TSocksHandshake::ParseLevel(c.text, &level), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(level, c.level) << c.text;
    }
}

TEST(Socks, Socks5ConnectByNameWithLeftoverData) {
    TSocksHandshake h(TLevel::Socks5, "irc.example.net", 6667, "", "", false);
    QByteArray out;
    ASSERT_EQ(h.Start(&out), TStatus::NeedMore);
    // The user and password are empty and authenticate is false, so the greeting offers a single
    // method: no authentication.
    EXPECT_EQ(out, QByteArray("\x05\x01\x00", 3));
    ASSERT_EQ(h.Feed(QByteArray("\x05\x00", 2), &out), TStatus::NeedMore);
    // The connect request names the host by domain: 0x0F is its length of 15 characters, and 0x1A
    // 0x0B is port 6667 in network byte order (0x1A0B = 6667).
    EXPECT_EQ(out, QByteArray("\x05\x01\x00\x03\x0F", 5) + "irc.example.net" +
                       QByteArray("\x1A\x0B", 2));
    // The reply arrives in two parts, with a domain-type bound address and the first bytes of
    // the destination right behind it.
    ASSERT_EQ(h.Feed(QByteArray("\x05\x00\x00\x03\x04", 5), &out), TStatus::NeedMore);
    // The domain-type bound address declared four bytes, so the reply ends after "host" and the
    // two port bytes. Everything after that belongs to the relayed stream and must come back from
    // TakeLeftover.
    ASSERT_EQ(h.Feed(QByteArray("host\x00\x50", 6) + ":server NOTICE", &out), TStatus::Done);
    EXPECT_EQ(h.TakeLeftover(), ":server NOTICE");
}

TEST(Socks, Socks5WithPasswordAndNumericAddress) {
    TSocksHandshake h(TLevel::Socks5, "10.1.2.3", 5000, "ann", "secret", true);
    QByteArray out;
    h.Start(&out);
    // authenticate is true, so username/password (method 2) is offered alongside no
    // authentication.
    EXPECT_EQ(out, QByteArray("\x05\x02\x00\x02", 4));
    ASSERT_EQ(h.Feed(QByteArray("\x05\x02", 2), &out), TStatus::NeedMore);
    // The proxy chose method 2, so a sub-negotiation follows: version 1, then each field preceded
    // by its length, 3 for "ann" and 6 for "secret".
    EXPECT_EQ(out, QByteArray("\x01\x03"
                              "ann\x06"
                              "secret"));
    ASSERT_EQ(h.Feed(QByteArray("\x01\x00", 2), &out), TStatus::NeedMore);
    EXPECT_EQ(out, QByteArray("\x05\x01\x00\x01\x0A\x01\x02\x03\x13\x88", 10));
    EXPECT_EQ(h.Feed(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), &out),
              TStatus::Done);
}

TEST(Socks, FailuresCarryErrorCodes) {
    struct Case {
        const char* name;
        TLevel level;
        const char* host;
        bool authenticate;
        QList<QByteArray> replies;
        int error;
    };
    const QList<Case> cases = {
        {"no acceptable method", TLevel::Socks5, "h", false, {QByteArray("\x05\xFF", 2)}, EACCES},
        {"password refused",
         TLevel::Socks5,
         "h",
         true,
         {QByteArray("\x05\x02", 2), QByteArray("\x01\x01", 2)},
         EACCES},
        {"connection refused",
         TLevel::Socks5,
         "h",
         false,
         {QByteArray("\x05\x00", 2), QByteArray("\x05\x05\x00\x01\0\0\0\0\0\0", 10)},
         ECONNREFUSED},
        {"host unreachable",
         TLevel::Socks5,
         "h",
         false,
         {QByteArray("\x05\x00", 2), QByteArray("\x05\x04\x00\x01\0\0\0\0\0\0", 10)},
         EHOSTUNREACH},
        {"unknown address type",
         TLevel::Socks5,
         "h",
         false,
         {QByteArray("\x05\x00", 2), QByteArray("\x05\x00\x00\x07\0\0\0\0\0\0", 10)},
         EPROTO},
        {"not a SOCKS 5 server", TLevel::Socks5, "h", false, {"HTTP/1.0 400"}, EPROTO},
        {"SOCKS 4 rejected",
         TLevel::Socks4,
         "1.2.3.4",
         false,
         {QByteArray("\x00\x5B\0\0\0\0\0\0", 8)},
         ECONNREFUSED},
    };
    // Replies are fed in order and only the status after the last one is checked, so each case
    // lists just the replies needed to reach its failure. "not a SOCKS 5 server" fails on a first
    // reply whose version byte is wrong.
    for (const Case& c : cases) {
        TSocksHandshake h(c.level, c.host, 80, "u", "p", c.authenticate);
        QByteArray out;
        ASSERT_EQ(h.Start(&out), TStatus::NeedMore) << c.name;
        TStatus status = TStatus::NeedMore;
        for (const QByteArray& reply : c.replies)
            status = h.Feed(reply, &out);
        EXPECT_EQ(status, TStatus::Failed) << c.name;
        EXPECT_EQ(h.ErrorCode(), c.error) << c.name;
    }
}

TEST(Socks, Socks4AndSocks4ARequests) {
    QByteArray out;
    TSocksHandshake four(TLevel::Socks4, "192.168.0.9", 6667, "ann", "", false);
    ASSERT_EQ(four.Start(&out), TStatus::NeedMore);
    EXPECT_EQ(out, QByteArray("\x04\x01\x1A\x0B\xC0\xA8\x00\x09"
                              "ann\x00",
                              12));
    // One byte follows the eight-byte grant; it belongs to the stream and must remain as leftover.
    EXPECT_EQ(four.Feed(QByteArray("\x00\x5A\0\0\0\0\0\0", 8) + "x", &out), TStatus::Done);
    EXPECT_EQ(four.TakeLeftover(), "x");

    TSocksHandshake fourA(TLevel::Socks4A, "irc.net", 6667, "", "", false);
    ASSERT_EQ(fourA.Start(&out), TStatus::NeedMore);
    EXPECT_EQ(out, QByteArray("\x04\x01\x1A\x0B\x00\x00\x00\x01\x00"
                              "irc.net\x00",
                              17));

    // Level 4 cannot name a host: the caller must resolve it first.
    TSocksHandshake named(TLevel::Socks4, "irc.net", 6667, "", "", false);
    // The refusal comes from Start itself, before any reply is fed.
    EXPECT_EQ(named.Start(&out), TStatus::Failed);
    EXPECT_EQ(named.ErrorCode(), EHOSTUNREACH);
}
