/*
 * Tests for TMpeg3Head, which finds an MPEG audio frame header in a file on disk (getHeader, given
 * folder and name) or in bytes in memory (getHeaderFromBytes, optionally given the full file
 * size). It fills raw numeric fields and display texts, and returns false with ErrorText on
 * failure. The cases cover decoding each header field, frame-count and duration estimates from the
 * size, the RIFF offset, skipping ID3v2 tags, failed reads keeping earlier texts, reserved and
 * unusable codes written to the error log, and real files from the lame encoder. The lame tests
 * start "lame" as a process, so it must be on the search path.
 */
#include "library/Mpeg3Head.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtMath>

#include <gtest/gtest.h>

namespace {

// A file that starts with the given bytes and is size bytes long (the rest is a hole).
QString MakeFile(const TempFolder& tmp, const QString& name, const QByteArray& start,
                 qint64 size = -1) {
    // With the default size of -1 the file keeps only the bytes written; resizing lets a test
    // claim millions of bytes for the frame-count estimate without writing them.
    const QString path = tmp.Write(name, start);
    if (size >= 0) QFile::resize(path, size);
    return path;
}

// Headers are given as hex text so that the cases read like the HeaderHex the class reports.
QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// Each logged failure adds one line "Error in function:\t<tag>\r\n", so tests compare this exact
// count after every call.
int CountInLog(const TempDataFolder& data, const QByteArray& tag) {
    return int(
        ReadFileBytes(data.File("ErrorLog.txt")).count("Error in function:\t" + tag + "\r\n"));
}

TEST(Mp3Head, ReadsEveryFieldOfAnMpeg1Layer3Header) {
    TempFolder tmp;
    MakeFile(tmp, "a.mp3", Hex("FFFB9064"), 4000000);
    TMpeg3Head head;
    ASSERT_TRUE(head.getHeader(tmp.Path(), "a.mp3"));
    EXPECT_EQ(head.ErrorText, "");
    EXPECT_EQ(head.VersionText, "MPEG 1.0");
    EXPECT_EQ(head.LayerText, "Layer 3");
    EXPECT_EQ(head.BitrateText, "128");
    EXPECT_EQ(head.FrequencyText, "44100");
    EXPECT_EQ(head.ModeText, "Joint Stereo");
    EXPECT_EQ(head.ModeExtensionText, "2");
    EXPECT_EQ(head.ProtectionText, "No");
    EXPECT_EQ(head.PrivateText, "0");
    EXPECT_EQ(head.CopyrightText, "No");
    EXPECT_EQ(head.OriginalText, "Yes");
    EXPECT_EQ(head.EmphasisHighText, "No");
    EXPECT_EQ(head.EmphasisLowText, "No");
    EXPECT_EQ(head.HeaderHex, "FFFB9064");
    EXPECT_EQ(head.FileSizeText, "4000000");
    // 4,000,000 bytes in frames of 416 give 9615 frames.
    EXPECT_EQ(head.FrameCountText, "19230");
    // The duration truncates 19230 half frames at 77 a second, 249.7 s, to 249 s, which is shown
    // as m:ss.
    EXPECT_EQ(head.DurationText, "4:09");

    EXPECT_EQ(head.LowSampling, 0);
    EXPECT_EQ(head.Mpeg25, 0);
    EXPECT_EQ(head.Layer, 3);
    // Index 9 is the high nibble of the third header byte, 0x90.
    EXPECT_EQ(head.BitrateIndex, 9);
    EXPECT_EQ(head.FrequencyIndex, 0);
    EXPECT_EQ(head.Mode, 1);
    EXPECT_EQ(head.ModeExtension, 2);
    EXPECT_EQ(head.Original, 1);
    EXPECT_EQ(head.ErrorProtection, 0);
    // HeaderHigh and HeaderLow are the two 16-bit halves of the four header bytes, in file order.
    EXPECT_EQ(head.HeaderHigh, 0xFFFB);
    EXPECT_EQ(head.HeaderLow, 0x9064);
    // Bit arrays count from the least significant bit. In 0xFFFB = 1111 1111 1111 1011 bit 0 is
    // set and bit 2 is clear, and in 0x9064 = 1001 0000 0110 0100 bits 15 and 2 are set.
    EXPECT_TRUE(head.HighBits[0]);
    EXPECT_FALSE(head.HighBits[2]);
    EXPECT_TRUE(head.LowBits[15]);
    EXPECT_FALSE(head.LowBits[14]);
    EXPECT_TRUE(head.LowBits[2]);
    EXPECT_EQ(head.BitrateTable[1][2][14], 160);
}

TEST(Mp3Head, PlayingTimeEstimate) {
    struct Case {
        qint64 size;
        const char* frames;
        const char* duration;
    };
    // Frames of 416 bytes (FF FB 90 64), 77 half frames a second.
    const Case cases[] = {
        {416 * 7130, "14260", "3:05"},
        {416 * 38, "76", "0:00"},
        {416 * 39, "78", "0:01"},
        {416 * 23100, "46200", "10:00"},
        {416 * 23100 + 415, "46200", "10:00"},
    };
    TempFolder tmp;
    TMpeg3Head head;
    // One head reads every case in turn. 416*38 bytes give 76 half frames, under 77, so 0:00,
    // while 39 frames give 78 and 0:01. 23100 frames give 46200 / 77 = 600 s = 10:00, and 415
    // extra bytes, less than one frame, add nothing.
    for (const Case& c : cases) {
        MakeFile(tmp, "t.mp3", Hex("FFFB9064"), c.size);
        ASSERT_TRUE(head.getHeader(tmp.Path(), "t.mp3")) << c.size;
        EXPECT_EQ(head.FrameCountText, c.frames) << c.size;
        EXPECT_EQ(head.DurationText, c.duration) << c.size;
    }
}

TEST(Mp3Head, RiffFileCarriesItsHeaderAtByte70) {
    TempFolder tmp;
    TMpeg3Head head;
    // "RIFF" plus 66 filler bytes puts the header at offset 70, and 26 more bytes make 100 in all.
    QByteArray riff = "RIFF" + QByteArray(66, 'x') + Hex("FFFB9064") + QByteArray(26, 'y');
    ASSERT_EQ(riff.size(), 100);
    MakeFile(tmp, "r.wav", riff);
    EXPECT_TRUE(head.getHeader(tmp.Path(), "r.wav"));
    // FileSize counts only the bytes from the header onward: 100 - 70 = 30.
    EXPECT_EQ(head.FileSize, 30);
    EXPECT_EQ(head.FileSizeText, "30");
    EXPECT_EQ(head.HeaderHex, "FFFB9064");

    // 74 bytes or less: the "RIFF" bytes themselves are taken, and fail.
    MakeFile(tmp, "short.wav", riff.left(74));
    EXPECT_FALSE(head.getHeader(tmp.Path(), "short.wav"));
    EXPECT_EQ(head.ErrorText, "Invalid Header");
    // No offset was applied here, so FileSize is the whole 74-byte file.
    EXPECT_EQ(head.FileSize, 74);
}

// Most MP3 files start with an ID3v2 tag: the first frame follows it, and the sizes are of the
// audio behind it. What only looks like a tag is read as the file's first bytes.
TEST(Mp3Head, Id3v2TaggedFileCarriesItsHeaderBehindTheTag) {
    // Four header bytes plus 996 give a 1000-byte frame, the audioSize expected behind each good
    // tag.
    const QByteArray frame = Hex("FFFB9064") + QByteArray(996, 'a');
    struct Case {
        const char* what;
        QByteArray file;
        bool ok;
        qint64 audioSize;
    };
    // Each of the four size bytes carries 7 bits, so 00 00 02 01 is 2*128 + 1 = 257, the length of
    // body.
    const QByteArray body(257, '\0'); // syncsafe 00 00 02 01
    // In the v2.3 case the frame starts at 10 + 257 = 267. The v2.4 flag byte 10 announces a
    // ten-byte footer, which moves the frame to 277. 7F7F gives 127*128 + 127 = 16383, more than
    // the file holds. 0x81 has bit 7 set, which no size byte may have. After "junk" the byte
    // behind the tag is no sync, and nothing is searched further.
    const Case cases[] = {
        {"v2.3 tag",
         Hex("494433030000"
             "00000201") +
             body + frame,
         true, 1000},
        {"v2.4 tag with a footer",
         Hex("494433040010"
             "00000201") +
             body + Hex("33444904001000000201") + frame,
         true, 1000},
        {"tag longer than the file",
         Hex("494433030000"
             "00007F7F") +
             frame,
         false, 0},
        {"size byte with its high bit",
         Hex("494433030000"
             "00000281") +
             body + frame,
         false, 0},
        {"tag followed by no frame",
         Hex("494433030000"
             "00000201") +
             body + "junk" + frame,
         false, 0},
    };
    TempFolder tmp;
    for (const Case& c : cases) {
        MakeFile(tmp, "t.mp3", c.file);
        // A fresh pair of heads per case: the file reader and the in-memory reader must agree on
        // both the result and the sizes.
        TMpeg3Head head, inMemory;
        EXPECT_EQ(head.getHeader(tmp.Path(), "t.mp3"), c.ok) << c.what;
        EXPECT_EQ(inMemory.getHeaderFromBytes(c.file), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(head.BitrateText, "128") << c.what;
        EXPECT_EQ(head.FrequencyText, "44100") << c.what;
        EXPECT_EQ(head.FileSize, c.audioSize) << c.what;
        EXPECT_EQ(inMemory.FileSizeText, head.FileSizeText) << c.what;
    }
    // Only the first bytes in memory: a header behind them cannot be judged.
    TMpeg3Head head;
    // The frame lies at byte 267, past the 100 bytes given, so the full size passed alone is not
    // enough to succeed.
    EXPECT_FALSE(head.getHeaderFromBytes(cases[0].file.left(100), cases[0].file.size()));

    // A file lame tags itself, read like the untagged one.
    QByteArray pcm(4 * 44100, '\0');
    // Only the high byte of each 16-bit sample varies, which gives lame a signal that is not
    // silence.
    for (int i = 0; i < pcm.size(); i += 2)
        pcm[i + 1] = char(i % 97);
    const QString raw = tmp.Write("tone.raw", pcm);
    QProcess lame;
    // --pad-id3v2-size 500 makes the tag longer than 500 bytes, so the header really does lie far
    // from the file start.
    lame.start("lame",
               {"--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "-b", "160", "--add-id3v2",
                "--pad-id3v2-size", "500", "--tt", "A song", raw, tmp.File("tagged.mp3")});
    ASSERT_TRUE(lame.waitForFinished(60000));
    ASSERT_EQ(lame.exitCode(), 0);
    const QByteArray bytes = ReadFileBytes(tmp.File("tagged.mp3"));
    ASSERT_TRUE(bytes.startsWith("ID3"));
    ASSERT_TRUE(head.getHeader(tmp.Path(), "tagged.mp3")) << head.ErrorText.data();
    EXPECT_EQ(head.BitrateText, "160");
    EXPECT_EQ(head.FrequencyText, "44100");
    // Since FileSize counts only the audio behind the tag, the file size minus FileSize is the
    // tag's length and the offset of the first frame.
    const qint64 tag = bytes.size() - head.FileSize;
    EXPECT_GT(tag, 500);
    // The reported header must equal the four bytes at that offset, which shows the skip lands
    // exactly on the first frame.
    EXPECT_EQ(head.HeaderHex, bytes.mid(tag, 4).toHex().toUpper());
}

TEST(Mp3Head, TextFileKeepsThePreviousTexts) {
    TempFolder tmp;
    TMpeg3Head head;
    MakeFile(tmp, "good.mp3", Hex("FFFB9064"), 4000000);
    MakeFile(tmp, "text.mp3", "Hello, this is no audio\r\n");
    MakeFile(tmp, "two.mp3", "ab");
    ASSERT_TRUE(head.getHeader(tmp.Path(), "good.mp3"));
    // A failed read leaves the texts of the last good file in place and changes only ErrorText.
    EXPECT_FALSE(head.getHeader(tmp.Path(), "text.mp3"));
    EXPECT_EQ(head.ErrorText, "Invalid Header");
    EXPECT_EQ(head.BitrateText, "128");
    EXPECT_EQ(head.DurationText, "4:09");
    EXPECT_EQ(head.FileSizeText, "4000000");
    EXPECT_EQ(head.HeaderHex, "FFFB9064");

    // Two bytes cannot hold a four-byte header, yet FileSize is still set to the file's size.
    EXPECT_FALSE(head.getHeader(tmp.Path(), "two.mp3"));
    EXPECT_EQ(head.ErrorText, "Invalid MPEG file");
    EXPECT_EQ(head.FileSize, 2);
    // A good file after failures is read normally.
    EXPECT_TRUE(head.getHeader(tmp.Path(), "good.mp3"));
    // A success clears ErrorText again.
    EXPECT_EQ(head.ErrorText, "");
}

TEST(Mp3Head, HeaderCodesAndTheirTexts) {
    struct Case {
        const char* hex;
        bool ok;
        const char* error;
        const char* version;
        const char* layer;
        const char* bitrate;
        const char* frequency;
        const char* mode;
    };
    // E3 has version bits 00 (MPEG 2.5); F3 and F7 have 10 (MPEG 2.0). Layer bits 01, 10 and 11
    // give Layers 3, 2 and 1. 84 and 88 differ only in the frequency code. 9C has frequency code
    // 11, and a bit-rate nibble of 0 is free format.
    const Case cases[] = {
        // MPEG 2.5 counts as 11025 Hz whatever its frequency code.
        {"FFE384C0", true, "", "MPEG 2.5", "Layer 3", "64", "11025", "Mono"},
        {"FFE388C0", true, "", "MPEG 2.5", "Layer 3", "64", "11025", "Mono"},
        {"FFF3A480", true, "", "MPEG 2.0", "Layer 3", "96", "24000", "Dual Channel"},
        {"FFFDA000", true, "", "MPEG 1.0", "Layer 2", "192", "44100", "Stereo"},
        {"FFFFA000", true, "", "MPEG 1.0", "Layer 1", "320", "44100", "Stereo"},
        {"FFF7A000", true, "", "MPEG 2.0", "Layer 1", "160", "22050", "Stereo"},
        // Failures that still fill the fields.
        {"FFFB9C00", false, "Stream Error!", "MPEG 1.0", "Layer 3", "128", "22050", "Stereo"},
        {"FFFB0000", false, "Free format not Supported", "MPEG 1.0", "Layer 3", "0", "44100",
         "Stereo"},
        {"FFFB0C00", false, "Free format not Supported", "MPEG 1.0", "Layer 3", "0", "22050",
         "Stereo"},
    };
    TempFolder tmp;
    // A new head per case, because failed reads keep earlier texts and would otherwise carry them
    // into the failing cases.
    for (const Case& c : cases) {
        TMpeg3Head head;
        MakeFile(tmp, "h.mp3", Hex(c.hex), 100000);
        EXPECT_EQ(head.getHeader(tmp.Path(), "h.mp3"), c.ok) << c.hex;
        EXPECT_EQ(head.ErrorText, c.error) << c.hex;
        EXPECT_EQ(head.VersionText, c.version) << c.hex;
        EXPECT_EQ(head.LayerText, c.layer) << c.hex;
        EXPECT_EQ(head.BitrateText, c.bitrate) << c.hex;
        EXPECT_EQ(head.FrequencyText, c.frequency) << c.hex;
        EXPECT_EQ(head.ModeText, c.mode) << c.hex;
        EXPECT_EQ(head.HeaderHex, c.hex) << c.hex;
    }
}

TEST(Mp3Head, ReservedLayerStopsBeforeTheTexts) {
    TempFolder tmp;
    TMpeg3Head head;
    // F9 has layer bits 00, which name no layer.
    MakeFile(tmp, "l.mp3", Hex("FFF99064"), 1000);
    EXPECT_FALSE(head.getHeader(tmp.Path(), "l.mp3"));
    EXPECT_EQ(head.ErrorText, "Layer not supported!");
    // Layer is 4 minus the two layer bits: 01 gives 3, while 00 gives the out-of-range 4 that
    // stops the read.
    EXPECT_EQ(head.Layer, 4);
    EXPECT_EQ(head.LayerText, "");
}

// Headers that leave no frame length to divide by, and files that cannot be read: false, the
// tag in the error log, nothing undefined.
TEST(Mp3Head, UnusableHeadersAreLoggedAndRefused) {
    // The data folder receives ErrorLog.txt, which CountInLog reads.
    TempDataFolder data;
    TempFolder tmp;
    const char* hexes[] = {
        "FFFBF064", // bit-rate index 15
        "FFFBF264", // bit-rate index 15 with padding
        "FFFB0264", // free format with padding
        "FFF30264", // the same in MPEG 2
        "FFE3F2C0", // bit-rate index 15 in MPEG 2.5 with padding
    };
    int expected = 0;
    // The expected count grows by one per header, so each refused header writes exactly one log
    // line under the same tag.
    for (const char* hex : hexes) {
        TMpeg3Head head;
        MakeFile(tmp, "x.mp3", Hex(hex), 5000);
        EXPECT_FALSE(head.getHeader(tmp.Path(), "x.mp3")) << hex;
        EXPECT_EQ(CountInLog(data, "mp3Unit/getHeader"), ++expected) << hex;
    }
    TMpeg3Head head;
    EXPECT_FALSE(head.getHeader(tmp.Path(), "missing.mp3"));
    EXPECT_EQ(CountInLog(data, "mp3Unit/getHeader"), ++expected);
    // A folder with an .mp3 name exists but cannot be read as a file, and is logged like a missing
    // one.
    QDir().mkpath(tmp.Path() + "folder.mp3");
    EXPECT_FALSE(head.getHeader(tmp.Path(), "folder.mp3"));
    EXPECT_EQ(CountInLog(data, "mp3Unit/getHeader"), ++expected);
}

TEST(Mp3Head, BytesInMemoryReadLikeAFile) {
    TMpeg3Head head;
    // The second argument stands for the whole file's size, so four bytes yield the same 4:09 as
    // the 4,000,000-byte file.
    EXPECT_TRUE(head.getHeaderFromBytes(Hex("FFFB9064"), 4000000));
    EXPECT_EQ(head.DurationText, "4:09");
    EXPECT_FALSE(head.getHeaderFromBytes("ab"));
    EXPECT_EQ(head.ErrorText, "Invalid MPEG file");
    // A "RIFF" file whose first bytes are too few to reach the header cannot be judged.
    EXPECT_FALSE(head.getHeaderFromBytes("RIFF", 100));
}

// Real files made by lame, read field by field against what lame was asked to make.
TEST(Mp3Head, FilesMadeByLame) {
    struct Case {
        QStringList args;
        const char* version;
        const char* bitrate;
        const char* frequency;
        const char* mode;
        const char* protection;
        const char* copyright;
        const char* original;
        const char* emphasisLow;
    };
    const Case cases[] = {
        {{"-b", "128", "-m", "j"},
         "MPEG 1.0",
         "128",
         "44100",
         "Joint Stereo",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "320", "-m", "s", "--resample", "48"},
         "MPEG 1.0",
         "320",
         "48000",
         "Stereo",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "64", "-m", "m", "--resample", "32"},
         "MPEG 1.0",
         "64",
         "32000",
         "Mono",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "128", "-m", "d"},
         "MPEG 1.0",
         "128",
         "44100",
         "Dual Channel",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "192", "-m", "f", "-p", "-c", "-o", "-e", "5"},
         "MPEG 1.0",
         "192",
         "44100",
         "Joint Stereo",
         "Yes",
         "Yes",
         "No",
         "Yes"},
        {{"-b", "64", "-m", "j", "--resample", "22.05"},
         "MPEG 2.0",
         "64",
         "22050",
         "Joint Stereo",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "32", "-m", "m", "--resample", "16"},
         "MPEG 2.0",
         "32",
         "16000",
         "Mono",
         "No",
         "No",
         "Yes",
         "No"},
        {{"-b", "32", "-m", "m", "--resample", "11.025"},
         "MPEG 2.5",
         "32",
         "11025",
         "Mono",
         "No",
         "No",
         "Yes",
         "No"},
        // 8000 Hz has no entry of its own: every MPEG 2.5 file counts as 11025 Hz.
        {{"-b", "16", "-m", "m", "--resample", "8"},
         "MPEG 2.5",
         "16",
         "11025",
         "Mono",
         "No",
         "No",
         "Yes",
         "No"},
    };

    TempFolder tmp;
    // One second of a stereo tone, 16-bit little-endian at 44.1 kHz.
    QByteArray pcm;
    // Two interleaved channels, sines with steps of 0.05 and 0.07 radians and amplitude 8000.
    for (int i = 0; i < 44100; ++i) {
        for (double step : {0.05, 0.07}) {
            const qint16 v = qint16(8000 * qSin(i * step));
            // Little-endian samples: low byte first, as "--bitwidth 16" with -r raw input expects.
            pcm.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
        }
    }
    const QString raw = tmp.Write("tone.raw", pcm);

    int n = 0;
    for (const Case& c : cases) {
        // One output file per case: lame0.mp3, lame1.mp3 and so on.
        const QString name = QStringLiteral("lame%1.mp3").arg(n++);
        QProcess lame;
        lame.start("lame", QStringList{"--quiet", "-r", "-s", "44.1", "--bitwidth", "16"} + c.args +
                               QStringList{raw, tmp.File(name)});
        ASSERT_TRUE(lame.waitForFinished(60000));
        ASSERT_EQ(lame.exitCode(), 0) << c.args.join(' ').toStdString();
        const QByteArray bytes = ReadFileBytes(tmp.File(name));
        // At least a full header must exist before the header fields are compared.
        ASSERT_GT(bytes.size(), 4);

        TMpeg3Head head;
        const std::string what = c.args.join(' ').toStdString();
        ASSERT_TRUE(head.getHeader(tmp.Path(), name)) << what << " " << head.ErrorText.data();
        EXPECT_EQ(head.VersionText, c.version) << what;
        EXPECT_EQ(head.LayerText, "Layer 3") << what;
        EXPECT_EQ(head.BitrateText, c.bitrate) << what;
        EXPECT_EQ(head.FrequencyText, c.frequency) << what;
        EXPECT_EQ(head.ModeText, c.mode) << what;
        EXPECT_EQ(head.ProtectionText, c.protection) << what;
        EXPECT_EQ(head.CopyrightText, c.copyright) << what;
        EXPECT_EQ(head.OriginalText, c.original) << what;
        EXPECT_EQ(head.EmphasisLowText, c.emphasisLow) << what;
        EXPECT_EQ(head.EmphasisHighText, "No") << what;
        // Without tag options the first frame is expected at byte 0, so HeaderHex is the file's
        // first four bytes and FileSizeText is the whole length.
        EXPECT_EQ(head.HeaderHex, bytes.left(4).toHex().toUpper()) << what;
        EXPECT_EQ(head.FileSizeText, QByteArray::number(bytes.size())) << what;
    }
}

} // namespace
