// The login throttle's buckets, on an explicit clock.
#include "LoginThrottle.h"

#include <gtest/gtest.h>

namespace {

// Takes attempts from one address for one registered nick until refused; returns how many
// were allowed.
int AttemptsAllowed(LoginThrottle& throttle, const QByteArray& address, const QByteArray& nick,
                    qint64 nowMs) {
    int allowed = 0;
    while (allowed < 1000 && throttle.MayTry(address, nick, nowMs)) {
        throttle.Take(address, nick, true, nowMs);
        ++allowed;
    }
    return allowed;
}

TEST(LoginThrottleTest, BurstsThenTheRefillRate) {
    LoginThrottle throttle({/*burst=*/20, /*perSecond=*/1}, {/*burst=*/5, /*perSecond=*/0.1});
    // The nick's bucket is the smaller one.
    EXPECT_EQ(AttemptsAllowed(throttle, "10.0.0.1", "ann", 0), 5);
    EXPECT_GE(throttle.RetryAfterSeconds("10.0.0.1", "ann", 0), 10);
    // Another address gets no more guesses at the same nick...
    EXPECT_FALSE(throttle.MayTry("10.0.0.2", "ann", 0));
    // ...and one more every ten seconds.
    EXPECT_EQ(AttemptsAllowed(throttle, "10.0.0.2", "ann", 9999), 0);
    EXPECT_EQ(AttemptsAllowed(throttle, "10.0.0.2", "ann", 10000), 1);
    // Other nicks from the first address share its address bucket, full again after ten
    // seconds (never above the burst).
    int others = 0;
    for (int i = 0; i < 40; ++i) {
        const QByteArray nick = "n" + QByteArray::number(i);
        if (!throttle.MayTry("10.0.0.1", nick, 10000)) break;
        throttle.Take("10.0.0.1", nick, false, 10000);
        ++others;
    }
    EXPECT_EQ(others, 20);
    EXPECT_FALSE(throttle.MayTry("10.0.0.1", "zed", 10000));
}

TEST(LoginThrottleTest, TheOwnersAddressIsNotLockedOutByGuessesElsewhere) {
    LoginThrottle throttle({20, 1}, {5, 0.1});
    throttle.Succeeded("10.0.0.1", "ann");
    EXPECT_EQ(AttemptsAllowed(throttle, "10.0.0.9", "ann", 0), 5);
    EXPECT_FALSE(throttle.MayTry("10.0.0.9", "ann", 0));
    EXPECT_TRUE(throttle.MayTry("10.0.0.1", "ann", 0));
    // Her own mistypes count only against her address.
    throttle.Take("10.0.0.1", "ann", true, 0);
    EXPECT_FALSE(throttle.MayTry("10.0.0.9", "ann", 0));
    // A good login fills the nick's bucket again.
    throttle.Succeeded("10.0.0.1", "ann");
    EXPECT_TRUE(throttle.MayTry("10.0.0.9", "ann", 0));
}

TEST(LoginThrottleTest, FullBucketsAreForgotten) {
    LoginThrottle throttle({2, 1}, {2, 1});
    for (int i = 0; i < 100; ++i) {
        const QByteArray address = "10.0.1." + QByteArray::number(i);
        throttle.Take(address, "n" + QByteArray::number(i), true, 0);
    }
    EXPECT_EQ(throttle.TrackedCount(), 200);
    throttle.Prune(500);
    EXPECT_EQ(throttle.TrackedCount(), 200); // half refilled
    throttle.Prune(1000);
    EXPECT_EQ(throttle.TrackedCount(), 0);
}

} // namespace
