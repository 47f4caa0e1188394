/*
 * Checks EnCrypt against fixed output bytes, that DeCrypt undoes it for every byte value, and that
 * codes wrap around modulo 256.
 */
#include "base/Crypt.h"

#include <gtest/gtest.h>

TEST(Crypt, AbcScramblesToKnownBytes) {
    EXPECT_EQ(EnCrypt("abc"), QByteArray::fromHex("9C929E"));
}

TEST(Crypt, RoundTripIncludingWrappingCodes) {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Lengths from empty up to all 256 byte values, so every code, including those that wrap,
    // makes a round trip.
    for (int len : {0, 1, 2, 7, 200, 256}) {
        const QByteArray text = all.left(len);
        EXPECT_EQ(DeCrypt(EnCrypt(text)), text) << len;
    }
}

TEST(Crypt, CodesWrapPastTheEnd) {
    // One byte, so n = 1: 0xFF + 56 + 1 wraps to 56 ("8"); 0x00 - 56 - 1 wraps back.
    EXPECT_EQ(EnCrypt("\xFF"), QByteArray("8"));
    EXPECT_EQ(DeCrypt("8"), QByteArray("\xFF"));
    EXPECT_EQ(EnCrypt(QByteArray("\xFF\xFF", 2)), QByteArray::fromHex("392E"));
}
