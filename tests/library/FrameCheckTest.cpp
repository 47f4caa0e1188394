// The frame walk on hand-made streams, where every offset is known: tags at either end, a break
// of the chain, the way back into the frames, bit rates, and the file reader's windows.
#include "library/FrameCheck.h"

#include "common/TestUtil.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Frames of one header, each the header and then zero bytes (no zero byte can begin a header).
QByteArray Frames(const char* headerHex, int frameBytes, int count) {
    QByteArray frame = QByteArray::fromHex(headerHex);
    frame.append(QByteArray(frameBytes - 4, '\0'));
    return frame.repeated(count);
}

// MPEG 1 layer 3, 44100 Hz, mono, no padding: 128 kbit/s is 417 bytes, 192 kbit/s is 626.
QByteArray Mpeg1At128(int count) {
    return Frames("FFFB90C4", 417, count);
}
QByteArray Mpeg1At192(int count) {
    return Frames("FFFBB0C4", 626, count);
}

QByteArray Id3v2(int bodyBytes) {
    QByteArray tag("ID3\x03\x00\x00", 6);
    for (int shift : {21, 14, 7, 0})
        tag.append(char((bodyBytes >> shift) & 0x7F));
    return tag + QByteArray(bodyBytes, 'x');
}

QByteArray Id3v1() {
    return "TAG" + QByteArray(125, ' ');
}

// An APEv2 tag with header, one item and footer.
QByteArray Ape() {
    QByteArray item;
    item.append(char(1)).append(3, '\0').append(4, '\0').append("Title", 6).append('x');
    auto part = [&](bool header) {
        QByteArray p("APETAGEX");
        char n[4];
        qToLittleEndian<quint32>(2000, n);
        p.append(n, 4);
        qToLittleEndian<quint32>(quint32(item.size() + 32), n);
        p.append(n, 4);
        qToLittleEndian<quint32>(1, n);
        p.append(n, 4);
        qToLittleEndian<quint32>(header ? 0xA0000000u : 0x80000000u, n);
        p.append(n, 4);
        return p + QByteArray(8, '\0');
    };
    return part(true) + item + part(false);
}

QByteArray Noise(int n) {
    QRandomGenerator random(5);
    QByteArray bytes(n, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

TFrameCheckResult Check(const QByteArray& bytes) {
    return CheckFrames(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
}

TEST(FrameCheck, TagsAtEitherEndAreSkippedAndBreaksAreFoundWhereTheyAre) {
    const QByteArray frames = Mpeg1At128(100); // 41,700 bytes
    const QByteArray front = Id3v2(990);       // 1,000 bytes
    const QByteArray garbage = QByteArray(777, '\x11');
    const struct Case {
        const char* what;
        QByteArray bytes;
        qint64 audioStart, audioEnd, breakAt, frames;
    } cases[] = {
        {"bare frames", frames, 0, 41700, -1, 100},
        {"every kind of tag", front + frames + Ape() + Id3v1(), 1000, 42700, -1, 100},
        {"two ID3v2 tags in front", front + front + frames, 2000, 43700, -1, 100},
        // The chain breaks where the foreign bytes begin; the walk finds the frames behind them.
        {"bytes between two frames", frames.left(417 * 40) + garbage + frames.mid(417 * 40), 0,
         42477, 417 * 40, 100},
        // The last frame is cut: it is not counted.
        {"cut in a frame", frames.left(417 * 60 + 100), 0, 417 * 60 + 100, 417 * 60, 60},
        // Zero bytes where the second half should be: a peer's unfinished file.
        {"zeros behind", frames.left(417 * 50) + QByteArray(417 * 50, '\0'), 0, 41700, 417 * 50,
         50},
        {"leading bytes within the slack", QByteArray(300, '\0') + frames, 0, 42000, -1, 100},
        {"leading bytes past the slack", QByteArray(70000, '\0') + frames, 0, 111700, 0, 100},
        {"a tag that runs past the end", front.left(500), 500, 500, 0, 0},
        {"a tag and nothing behind", front + QByteArray(2000, 'a'), 1000, 3000, 1000, 0},
    };
    for (const Case& c : cases) {
        const TFrameCheckResult r = Check(c.bytes);
        EXPECT_EQ(r.FileSize, c.bytes.size()) << c.what;
        EXPECT_EQ(r.AudioStart, c.audioStart) << c.what;
        EXPECT_EQ(r.AudioEnd, c.audioEnd) << c.what;
        EXPECT_EQ(r.BreakAt, c.breakAt) << c.what;
        EXPECT_EQ(r.Frames, c.frames) << c.what;
        EXPECT_EQ(r.FrameBytes, c.frames * 417) << c.what;
        EXPECT_FALSE(r.NotAudio()) << c.what;
        if (c.frames > 0) EXPECT_EQ(r.ConstantBitrate(), 128) << c.what;
    }
    EXPECT_EQ(Check(frames).CoveredPercent(), 100);
    EXPECT_FALSE(Check(frames).Damaged());
    const TFrameCheckResult half = Check(frames.left(417 * 50) + QByteArray(417 * 50, '\0'));
    EXPECT_TRUE(half.Damaged());
    EXPECT_EQ(half.DamagePercent(), 50);
    EXPECT_EQ(half.CoveredPercent(), 50);
    // A break in the last 5 % is no damage: a cut last frame, some bytes behind the audio.
    EXPECT_FALSE(Check(frames.left(417 * 99 + 10)).Damaged());
}

TEST(FrameCheck, BitRatesAreCountedWithoutTheVbrFrame) {
    // A variable stream: runs of two rates.
    const QByteArray mixed = Mpeg1At128(20) + Mpeg1At192(10) + Mpeg1At128(5);
    TFrameCheckResult r = Check(mixed);
    EXPECT_TRUE(r.Variable());
    EXPECT_EQ(r.ConstantBitrate(), 0);
    ASSERT_EQ(r.Bitrates.size(), 2u);
    EXPECT_EQ(r.Bitrates[0], std::make_pair(128, qint64(25)));
    EXPECT_EQ(r.Bitrates[1], std::make_pair(192, qint64(10)));
    EXPECT_EQ(r.BreakAt, -1);

    // A "Xing" frame at 192 in front of 128 kbit/s audio (mono MPEG 1: 17 bytes of side
    // information after the header).
    QByteArray xing = Mpeg1At192(1);
    xing.replace(4 + 17, 4, "Xing");
    r = Check(xing + Mpeg1At128(30));
    EXPECT_TRUE(r.InfoFrame);
    EXPECT_EQ(r.Frames, 31);
    EXPECT_EQ(r.ConstantBitrate(), 128);
}

TEST(FrameCheck, EveryVersionSizesItsFrames) {
    const struct {
        const char* what;
        const char* header;
        int frameBytes;
        int kbps;
    } cases[] = {
        {"MPEG 2 layer 3, 64 kbit/s, 22050 Hz", "FFF380C4", 208, 64},
        {"MPEG 2.5 layer 3, 64 kbit/s, 8000 Hz", "FFE388C4", 576, 64},
        {"MPEG 1 layer 2, 192 kbit/s, 48000 Hz", "FFFDA4C4", 576, 192},
        {"MPEG 1 layer 1, 384 kbit/s, 32000 Hz", "FFFFC8C4", 576, 384},
    };
    for (const auto& c : cases) {
        const TFrameCheckResult r = Check(Frames(c.header, c.frameBytes, 40));
        EXPECT_EQ(r.Frames, 40) << c.what;
        EXPECT_EQ(r.BreakAt, -1) << c.what;
        EXPECT_EQ(r.ConstantBitrate(), c.kbps) << c.what;
    }
}

TEST(FrameCheck, WhatCannotBeJudgedIsNeitherDamagedNorPassed) {
    // Free format: the header gives no frame length.
    const TFrameCheckResult free = Check(Frames("FFFB00C4", 400, 20));
    EXPECT_TRUE(free.FreeFormat);
    EXPECT_FALSE(free.Damaged());
    // Bytes of another kind, and nothing at all.
    for (const QByteArray& bytes : {QByteArray("Hello, this is no audio\r\n"), QByteArray(),
                                    QByteArray(1, '\xFF'), Noise(200000)}) {
        const TFrameCheckResult r = Check(bytes);
        EXPECT_TRUE(r.NotAudio()) << bytes.size();
        EXPECT_EQ(r.Frames, 0) << bytes.size();
    }
    // Reserved and forbidden values never make a frame.
    for (const char* header : {"FFF990C4", "FFFBF0C4", "FFFB9CC4"})
        EXPECT_EQ(Check(Frames(header, 417, 20)).Frames, 0) << header;
    const TFrameCheckResult missing = CheckFrameFile("/nonexistent/song.mp3");
    EXPECT_FALSE(missing.Readable);
    EXPECT_FALSE(missing.Damaged());
}

TEST(FrameCheck, AFileIsReadInWindowsWithTheSameResult) {
    TempFolder tmp;
    // Over two read windows, with a break in the second and tags at both ends.
    const QByteArray bytes =
        Id3v2(5000) + Mpeg1At128(15000) + QByteArray(3000, '\x22') + Mpeg1At192(2000) + Id3v1();
    const QString path = tmp.Write("song.mp3", bytes);
    const TFrameCheckResult inMemory = Check(bytes), onDisk = CheckFrameFile(path);
    EXPECT_TRUE(onDisk.Readable);
    EXPECT_EQ(onDisk.Frames, 17000);
    EXPECT_EQ(onDisk.BreakAt, 5010 + 417 * 15000);
    EXPECT_EQ(onDisk.Frames, inMemory.Frames);
    EXPECT_EQ(onDisk.FrameBytes, inMemory.FrameBytes);
    EXPECT_EQ(onDisk.AudioEnd, inMemory.AudioEnd);
    EXPECT_EQ(onDisk.Bitrates, inMemory.Bitrates);
    // A folder is no song.
    EXPECT_FALSE(CheckFrameFile(tmp.Path()).Readable);
}

} // namespace
