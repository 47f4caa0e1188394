// The check of completed songs on files made by lame: constant and variable rates, tags, cuts,
// foreign bytes and listed rates that lie, each judged by the worker as a finished download is.
#include "transfer/DownloadCheck.h"

#include "common/TestUtil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>
#include <QtMath>

#include <gtest/gtest.h>

namespace {

// Six seconds, mono 16-bit: three of a soft tone, three of noise, so that a variable-rate
// encoding needs more than one rate.
QByteArray Pcm(int hz) {
    QRandomGenerator random(17);
    QByteArray pcm;
    const int n = 6 * hz;
    pcm.reserve(2 * n);
    for (int i = 0; i < n; ++i) {
        const qint16 v =
            i < n / 2 ? qint16(3000 * qSin(i * 0.03)) : qint16(random.bounded(-20000, 20000));
        pcm.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
    }
    return pcm;
}

QByteArray Lame(const TempFolder& tmp, const QString& name, int hz, const QStringList& args) {
    const QString raw = tmp.Write(QString::number(hz) + ".raw", Pcm(hz));
    QProcess lame;
    lame.start("lame", QStringList{"--quiet", "-r", "-s", QString::number(hz / 1000.0),
                                   "--bitwidth", "16", "--signed", "--little-endian", "-m", "m"} +
                           args + QStringList{raw, tmp.File(name)});
    if (!lame.waitForFinished(60000) || lame.exitCode() != 0) return {};
    return ReadFileBytes(tmp.File(name));
}

// An APEv2 tag (header, one item, footer) as some players write them before an ID3v1 tag.
QByteArray Ape() {
    const QByteArray item = QByteArray("\x05\0\0\0\0\0\0\0", 8) + QByteArray("Title", 6) + "Songs";
    auto part = [&](quint32 flags) {
        char n[16];
        qToLittleEndian<quint32>(2000, n);
        qToLittleEndian<quint32>(quint32(item.size() + 32), n + 4);
        qToLittleEndian<quint32>(1, n + 8);
        qToLittleEndian<quint32>(flags, n + 12);
        return "APETAGEX" + QByteArray(n, 16) + QByteArray(8, '\0');
    };
    return part(0xA0000000u) + item + part(0x80000000u);
}

QByteArray Garbage(int n) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator random(99);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

TEST(DownloadCheck, SongsMadeByLameAreJudgedByTheirFrames) {
    if (QStandardPaths::findExecutable("lame").isEmpty()) GTEST_SKIP() << "no lame";
    TempFolder tmp;
    const QByteArray cbr128 = Lame(tmp, "cbr128.mp3", 44100, {"-b", "128"});
    const QByteArray cbr320 = Lame(tmp, "cbr320.mp3", 44100, {"-b", "320"});
    const QByteArray vbr = Lame(tmp, "vbr.mp3", 44100, {"-V", "2"});
    const QByteArray mpeg2 = Lame(tmp, "mpeg2.mp3", 22050, {"-b", "64"});
    const QByteArray mpeg25 = Lame(tmp, "mpeg25.mp3", 11025, {"-b", "32"});
    const QByteArray tagged = Lame(
        tmp, "tagged.mp3", 44100,
        {"-b", "192", "--add-id3v2", "--pad-id3v2-size", "3000", "--tt", "A song", "--ta", "X"});
    for (const QByteArray* b : {&cbr128, &cbr320, &vbr, &mpeg2, &mpeg25, &tagged})
        ASSERT_GT(b->size(), 20000);
    ASSERT_TRUE(tagged.startsWith("ID3"));
    ASSERT_EQ(tagged.right(128).left(3), "TAG");

    // Songs cut where a given share of the finished file lies, with room for the frame the cut
    // falls into (under 1 kB in songs of 96 kB and more).
    const auto cutAt = [](const QByteArray& b, double share) {
        return qsizetype(b.size() * share);
    };
    const qsizetype zerosFrom = cutAt(cbr128, 0.635);
    const QByteArray zeroFilled =
        cbr128.left(zerosFrom) + QByteArray(cbr128.size() - zerosFrom, '\0');
    const QByteArray garbage = Garbage(4096);
    const qsizetype spliceAt = qsizetype((cbr320.size() + garbage.size()) * 0.402);
    const QByteArray spliced = cbr320.left(spliceAt) + garbage + cbr320.mid(spliceAt);
    QByteArray overwritten = vbr;
    overwritten.replace(cutAt(vbr, 0.302), 2000, Garbage(2000));
    QByteArray apeTagged = tagged;
    apeTagged.insert(apeTagged.size() - 128, Ape());
    // A resumed download continued from another peer's different encoding of the song, joined
    // at 50.5 % of the result.
    const qsizetype join = cbr128.size() / 2 + 7;
    const QByteArray patched = cbr128.left(join) + cbr320.right(qsizetype(join * 0.98));
    // The tag in front and then nothing but zeros, 20 times the tag's length.
    qsizetype tagLength = 10;
    for (int i = 6; i < 10; ++i)
        tagLength += qsizetype(tagged[i]) << (7 * (9 - i));
    const QByteArray onlyTag = tagged.left(tagLength) + QByteArray(19 * tagLength, '\0');

    const struct Case {
        const char* what;
        QByteArray bytes;
        int listed;
        const char* row;
        const char* field;
    } cases[] = {
        {"constant rate as listed", cbr128, 128, "Done", "ok"},
        {"constant rate, none listed", cbr320, 0, "Done", "ok"},
        {"listed rate lies", cbr128, 320, "Done, 128 kb/s, listed as 320", "bitrate 128 320"},
        {"listed rate lies the other way", cbr320, 128, "Done, 320 kb/s, listed as 128",
         "bitrate 320 128"},
        {"variable rate, by its chain alone", vbr, 128, "Done", "ok"},
        {"MPEG 2", mpeg2, 64, "Done", "ok"},
        {"MPEG 2.5", mpeg25, 32, "Done", "ok"},
        {"MPEG 2 listed wrong", mpeg2, 128, "Done, 64 kb/s, listed as 128", "bitrate 64 128"},
        {"ID3v2 and ID3v1 tags", tagged, 192, "Done", "ok"},
        {"tags of all three kinds", apeTagged, 192, "Done", "ok"},
        {"tags and a listed rate that lies", tagged, 256, "Done, 192 kb/s, listed as 256",
         "bitrate 192 256"},
        // A file cut short is a shorter song: only its last frame is broken.
        {"cut at 63 %", cbr128.left(cutAt(cbr128, 0.63)), 128, "Done", "ok"},
        {"tagged, cut", tagged.left(cutAt(tagged, 0.7)), 192, "Done", "ok"},
        // What a peer's unfinished file looks like when it was made full size at once.
        {"zeros from 63 %", zeroFilled, 128, "Done, damaged at 63 %", "damaged 63"},
        {"damage comes before a wrong rate", zeroFilled, 320, "Done, damaged at 63 %",
         "damaged 63"},
        {"garbage spliced in at 40 %", spliced, 320, "Done, damaged at 40 %", "damaged 40"},
        {"variable rate, overwritten at 30 %", overwritten, 0, "Done, damaged at 30 %",
         "damaged 30"},
        {"continued from another encoding", patched, 128, "Done, damaged at 50 %", "damaged 50"},
        {"garbage in the last 5 %", cbr128.left(cutAt(cbr128, 0.97)) + Garbage(500), 128, "Done",
         "ok"},
        {"no MPEG audio at all", Garbage(100000), 128, "Done", "unchecked"},
        {"a tag and no audio", onlyTag, 192, "Done, damaged at 5 %", "damaged 5"},
    };

    // All at once, as downloads complete together: each verdict comes back, in order, on the
    // thread that asked.
    TDownloadCheck check;
    QList<QPair<quint64, TDownloadVerdict>> verdicts;
    bool offThread = false;
    QObject::connect(&check, &TDownloadCheck::Checked,
                     [&](quint64 id, const QString&, const TDownloadVerdict& v) {
                         offThread = offThread || QThread::currentThread() != check.thread();
                         verdicts.append({id, v});
                     });
    quint64 id = 0;
    for (const Case& c : cases)
        check.Check(++id, tmp.Write(QString("case%1.mp3").arg(id), c.bytes), c.listed);
    EXPECT_TRUE(verdicts.isEmpty()) << "verdicts come by a queued call";
    ASSERT_TRUE(WaitUntil([&] { return verdicts.size() == int(std::size(cases)); }, 60000));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(check.Pending(), 0);
    for (int i = 0; i < verdicts.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(verdicts[i].first, quint64(i + 1));
        EXPECT_EQ(verdicts[i].second.RowText, c.row) << c.what;
        EXPECT_EQ(verdicts[i].second.Field, c.field) << c.what;
    }

    // What the chain shows of the files themselves.
    const TFrameCheckResult v = CheckFrameFile(tmp.File("vbr.mp3"));
    EXPECT_TRUE(v.InfoFrame);
    EXPECT_TRUE(v.Variable());
    EXPECT_EQ(v.CoveredPercent(), 100);
    const TFrameCheckResult t = CheckFrameFile(tmp.File("tagged.mp3"));
    EXPECT_GT(t.AudioStart, 3000);
    EXPECT_EQ(t.AudioEnd, tagged.size() - 128);
    EXPECT_EQ(t.BreakAt, -1);
    EXPECT_EQ(t.FrameBytes, t.AudioEnd - t.AudioStart);
    // Six seconds at 1152 samples a frame, and the info frame.
    EXPECT_NEAR(double(t.Frames), 6 * 44100 / 1152.0 + 1, 3);
}

TEST(DownloadCheck, AFileThatCannotBeReadIsLeftUnjudged) {
    TDownloadCheck check;
    QList<TDownloadVerdict> verdicts;
    QObject::connect(&check, &TDownloadCheck::Checked,
                     [&](quint64, const QString&, const TDownloadVerdict& v) { verdicts << v; });
    check.Check(7, "/nonexistent/folder/song.mp3", 128);
    ASSERT_TRUE(WaitUntil([&] { return !verdicts.isEmpty(); }, 10000));
    EXPECT_EQ(verdicts[0].RowText, "Done");
    EXPECT_EQ(verdicts[0].Field, "unchecked");
}

TEST(DownloadCheck, EndingWithChecksQueuedWaitsForNothingAndTellsNothing) {
    TempFolder tmp;
    const QString big = tmp.Write("big.mp3", QByteArray(64 * 1024 * 1024, '\0'));
    bool told = false;
    {
        TDownloadCheck check;
        QObject::connect(&check, &TDownloadCheck::Checked, [&] { told = true; });
        for (int i = 0; i < 20; ++i)
            check.Check(quint64(i), big, 0);
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(told);
}

} // namespace
