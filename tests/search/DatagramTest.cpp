#include "search/Datagram.h"
#include "search/AnswerLimit.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace {

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

TEST(Datagram, LengthFieldAndKindDecideWhatIsKept) {
    const struct {
        const char* hex;
        bool kept;
        int kind;
        const char* body;
    } cases[] = {
        {"0300092c8062656174", true, 3,
         "\x2c\x80"
         "beat"},
        {"03000a2c8062656174", false, 0, ""}, // length field one too many
        {"0300082c8062656174", false, 0, ""}, // one too few
        {"040004ff", true, 4, "\xff"},
        {"050003", true, 5, ""},
        {"010003", false, 0, ""},
        {"060003", false, 0, ""},
        {"0300", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        Datagram::Parsed p;
        const QByteArray bytes = Hex(c.hex);
        ASSERT_EQ(Datagram::Parse(bytes, &p), c.kept) << c.hex;
        if (!c.kept) continue;
        EXPECT_EQ(p.Kind, c.kind) << c.hex;
        EXPECT_EQ(p.Body.toByteArray(), QByteArray(c.body)) << c.hex;
    }
}

TEST(Datagram, SearchRequestRoundTrip) {
    EXPECT_EQ(Datagram::BuildSearchRequest("love me", 48, 127), Hex("03000c307f") + "love me");
    EXPECT_EQ(Datagram::BuildSearchRequest("beat", 44, 128), Hex("0300092c8062656174"));

    // The parsed body is a view into the datagram, which must outlive it.
    const QByteArray datagram = Hex("0300092c8062656174");
    Datagram::Parsed p;
    ASSERT_TRUE(Datagram::Parse(datagram, &p));
    Datagram::SearchRequestBody r;
    ASSERT_TRUE(Datagram::ParseSearchRequest(p.Body, &r));
    EXPECT_EQ(r.MinFrequencyHz, 44000);
    EXPECT_EQ(r.MinBitrate, 128);
    EXPECT_EQ(r.Query.toByteArray(), QByteArray("beat"));
    // A request too short for its filter bytes is not a request.
    EXPECT_FALSE(Datagram::ParseSearchRequest(QByteArray("\x2c"), &r));
    // The length field has two bytes: nothing longer can be built.
    EXPECT_TRUE(Datagram::Build(5, QByteArray(0xFFFF - 3, 'x')).size() == 0xFFFF);
    EXPECT_TRUE(Datagram::Build(5, QByteArray(0xFFFF - 2, 'x')).isEmpty());
}

TEST(Datagram, MessageSplitsAtTheFirstBar) {
    const struct {
        const char* body;
        const char* sender;
        const char* text;
    } cases[] = {
        {"Anna|hello|world", "Anna", "hello|world"},
        {"Anna|", "Anna", ""},
        {"|x", "", "x"},
        {"no bar at all", "", "no bar at all"},
        {"Bob|line one\r\nline two", "Bob", "line one\r\nline two"},
    };
    for (const auto& c : cases) {
        const QByteArray body(c.body);
        QByteArrayView sender, text;
        Datagram::SplitMessage(body, &sender, &text);
        EXPECT_EQ(sender.toByteArray(), QByteArray(c.sender)) << c.body;
        EXPECT_EQ(text.toByteArray(), QByteArray(c.text)) << c.body;
    }
}

QByteArrayList Pack(const QByteArray& name, const QByteArrayList& lines, int* skipped = nullptr) {
    QByteArrayList out;
    Datagram::HitPacker packer(name, [&out](const QByteArray& d) { out << d; });
    for (const QByteArray& l : lines)
        packer.Add(l);
    packer.Finish();
    if (skipped) *skipped = packer.LinesSkipped();
    return out;
}

TEST(HitPacker, TwentyLinesOfHundredBytesGoInFiveDatagramsOfFour) {
    QByteArrayList lines;
    for (int i = 0; i < 20; ++i)
        lines << QByteArray(100, char('a' + i));
    const QByteArrayList out = Pack("sixsix", lines);
    ASSERT_EQ(out.size(), 5);
    int next = 0;
    for (const QByteArray& d : out) {
        ASSERT_EQ(d.size(), 10 + 4 * 101);
        EXPECT_EQ(d.left(3), Hex("04019e")); // 414 bytes
        EXPECT_EQ(d.mid(3, 7), QByteArray("sixsix\r"));
        const QList<QByteArray> got = d.mid(10).split('\r');
        ASSERT_EQ(got.size(), 5); // four lines and what follows the last CR
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(got[i], lines[next++]); // order kept across datagrams
    }
}

TEST(HitPacker, LinesTooLongForOneDatagramAreSkipped) {
    const QByteArray name = "ann";
    // 3 header bytes, name, CR, line, CR: a line of 512 - 5 - 3 bytes fills a datagram exactly.
    const QByteArray fits(512 - 5 - 3, 'f');
    const QByteArray tooLong(fits.size() + 1, 'x');
    int skipped = 0;
    const QByteArrayList out = Pack(name, {"first", tooLong, fits, "last"}, &skipped);
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0], Hex("04000d") + "ann\rfirst\r");
    EXPECT_EQ(out[1].size(), 512);
    EXPECT_EQ(out[1], Hex("040200") + "ann\r" + fits + "\r");
    EXPECT_EQ(out[2], Hex("04000c") + "ann\rlast\r");
    // Nothing to send when nothing fits.
    EXPECT_TRUE(Pack(name, {tooLong}).isEmpty());
    EXPECT_TRUE(Pack(name, {}).isEmpty());
}

TEST(HitPayload, NameThenLines) {
    const struct {
        const char* payload;
        const char* name;
        const char* rest;
    } cases[] = {
        {"anna\ra\rb\r", "anna", "a\rb\r"},
        {"anna\r\na\r", "anna", "a\r"}, // one LF after the
                                        // name's CR is allowed
        {"anna\r\n\na\r", "anna", "\na\r"},
        {"anna", "anna", ""},
        {"\r", "", ""},
    };
    for (const auto& c : cases) {
        const QByteArray payload(c.payload);
        QByteArrayView name, rest;
        Datagram::SplitHitPayload(payload, &name, &rest);
        EXPECT_EQ(name.toByteArray(), QByteArray(c.name));
        EXPECT_EQ(rest.toByteArray(), QByteArray(c.rest));
    }
}

// --- Answer limits ---------------------------------------------------------------------------

struct ManualClock {
    qint64 now = 1000;
    std::function<qint64()> Fn() {
        return [this] { return now; };
    }
};

TEST(AnswerLimiter, FiveRequestsPerSourceInTenSeconds) {
    ManualClock clock;
    TAnswerLimiter limiter;
    limiter.SetClock(clock.Fn());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limiter.AdmitRequest("10.0.0.1")) << i;
    EXPECT_FALSE(limiter.AdmitRequest("10.0.0.1"));
    EXPECT_TRUE(limiter.AdmitRequest("10.0.0.2")); // another source has its own count
    clock.now += 9999;
    EXPECT_FALSE(limiter.AdmitRequest("10.0.0.1"));
    clock.now += 1;
    EXPECT_TRUE(limiter.AdmitRequest("10.0.0.1"));
    EXPECT_EQ(limiter.RequestsDroppedBySource(), 2);
    EXPECT_EQ(limiter.RequestsAdmitted(), 7);
}

TEST(AnswerLimiter, ForgedSourcesNeitherGrowTheTableNorLockOutASearcher) {
    ManualClock clock;
    TAnswerLimiter limiter;
    limiter.SetClock(clock.Fn());
    // The forged victim is held to its limit while a flood of other forged sources runs...
    int victimAnswered = 0;
    for (int round = 0; round < 50; ++round) {
        if (limiter.AdmitRequest("192.0.2.7")) ++victimAnswered;
        for (quint32 i = 0; i < 20; ++i)
            limiter.AdmitRequest(QHostAddress(0x0A000000u + round * 20 + i).toString());
    }
    EXPECT_EQ(victimAnswered, 5);
    // ...and a searcher never seen before is answered at once.
    EXPECT_TRUE(limiter.AdmitRequest("198.51.100.9"));
}

TEST(AnswerLimiter, ByteBudgetRefillsWithTime) {
    ManualClock clock;
    TAnswerLimiter limiter;
    limiter.SetClock(clock.Fn());
    limiter.SetBytesPerSecond(1024);
    EXPECT_TRUE(limiter.SpendBytes(512));
    EXPECT_TRUE(limiter.SpendBytes(512));
    EXPECT_FALSE(limiter.SpendBytes(1));
    clock.now += 500; // half a second: half the budget back
    EXPECT_TRUE(limiter.SpendBytes(512));
    EXPECT_FALSE(limiter.SpendBytes(512));
    clock.now += 10000; // never more than one second's worth
    EXPECT_TRUE(limiter.SpendBytes(1024));
    EXPECT_FALSE(limiter.SpendBytes(1));
    EXPECT_EQ(limiter.DatagramsDroppedByBudget(), 3);
    limiter.SetBytesPerSecond(0); // lifted
    EXPECT_TRUE(limiter.SpendBytes(1 << 30));
}

TEST(AnswerLimiter, EachDestinationHasABudgetThatRefillsSlowly) {
    ManualClock clock;
    TAnswerLimiter limiter;
    limiter.SetClock(clock.Fn());
    limiter.SetDestinationBytes(8192);
    limiter.SetDestinationRefillMs(30000);
    // Sixteen full datagrams at once, not one byte more...
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(limiter.SpendBytes("10.0.0.1", 512)) << i;
    EXPECT_FALSE(limiter.SpendBytes("10.0.0.1", 1));
    // ...while another destination has a budget of its own.
    EXPECT_TRUE(limiter.SpendBytes("10.0.0.2", 8192));
    // A datagram refused by the destination costs the budget of all answers nothing.
    limiter.SetBytesPerSecond(512);
    clock.now += 1000;
    EXPECT_FALSE(limiter.SpendBytes("10.0.0.1", 512));
    EXPECT_TRUE(limiter.SpendBytes("10.0.0.3", 512));
    limiter.SetBytesPerSecond(0);
    // Half the refill time gives half the budget back, and it never grows past the whole.
    clock.now += 14000;
    EXPECT_TRUE(limiter.SpendBytes("10.0.0.1", 4096));
    EXPECT_FALSE(limiter.SpendBytes("10.0.0.1", 1));
    clock.now += 600000;
    EXPECT_TRUE(limiter.SpendBytes("10.0.0.1", 8192));
    EXPECT_FALSE(limiter.SpendBytes("10.0.0.1", 1));
    EXPECT_EQ(limiter.DatagramsDroppedByDestination(), 4);
    limiter.SetDestinationBytes(0); // lifted
    EXPECT_TRUE(limiter.SpendBytes("10.0.0.1", 1 << 30));
}

} // namespace
