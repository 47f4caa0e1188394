#include "library/Mpeg3Head.h"

#include "base/ErrorLog.h"

#include <QFile>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// kbit/s by [low sampling][layer - 1][bit-rate index]; index 0 is free format, 15 is forbidden.
constexpr int kBitrates[2][3][16] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    },
};

// Hz by frequency index; MPEG 2.5 always takes the last entry.
constexpr int kFrequencies[7] = {44100, 48000, 32000, 22050, 24000, 16000, 11025};

// The texts are shared constants or are written over the field's own buffer, so reading the
// header of one file after another allocates nothing.
const QByteArray kModeNames[4] = {QByteArrayLiteral("Stereo"), QByteArrayLiteral("Joint Stereo"),
                                  QByteArrayLiteral("Dual Channel"), QByteArrayLiteral("Mono")};
const QByteArray kLayerNames[3] = {QByteArrayLiteral("Layer 1"), QByteArrayLiteral("Layer 2"),
                                   QByteArrayLiteral("Layer 3")};
const QByteArray kDigits[4] = {QByteArrayLiteral("0"), QByteArrayLiteral("1"),
                               QByteArrayLiteral("2"), QByteArrayLiteral("3")};

void SetText(QByteArray& field, const char* text, qsizetype n) {
    field.resize(n);
    std::memcpy(field.data(), text, size_t(n));
}

void SetNumber(QByteArray& field, qint64 value) {
    char buffer[24];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    SetText(field, buffer, end - buffer);
}

// A "RIFF" file carries its header 70 bytes in; 74 bytes cover both places.
constexpr int kHeadBytes = 74;

QByteArray YesNo(int value) {
    return value ? QByteArrayLiteral("Yes") : QByteArrayLiteral("No");
}

int Bits(quint16 word, int high, int low) {
    return (word >> low) & ((1 << (high - low + 1)) - 1);
}

const char* const kTag = "mp3Unit/getHeader";

// Reads up to n bytes at offset; the number read (fewer at the end of the file or on an error).
qint64 ReadAt(int fd, unsigned char* buffer, qint64 n, qint64 offset) {
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buffer + got, size_t(n - got), offset + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// The length of an ID3v2 tag at the start of a file (header, body and footer), or 0 when the
// file does not start with one. Most MP3 files do: their first frame follows the tag.
qint64 Id3v2Length(const unsigned char* head, qint64 len) {
    if (len < 10 || std::memcmp(head, "ID3", 3) != 0 || head[3] == 0xFF || head[4] == 0xFF)
        return 0;
    qint64 size = 0;
    for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return 0; // not a tag: its size is four 7-bit bytes
        size = size << 7 | head[i];
    }
    const bool footer = head[5] & 0x10;
    return 10 + size + (footer ? 10 : 0);
}

} // namespace

bool DecodeFrameHeader(const unsigned char* b, TMpegFrameHeader& h) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    // Bit 4 of the second byte clear: MPEG 2.5; then bit 3 tells MPEG 1 from MPEG 2.
    h.Mpeg25 = (b[1] & 0x10) ? 0 : 1;
    h.LowSampling = h.Mpeg25 ? 1 : 1 - ((b[1] >> 3) & 1);
    h.Layer = 4 - ((b[1] >> 1) & 3);
    h.BitrateIndex = b[2] >> 4;
    h.FrequencyCode = (b[2] >> 2) & 3;
    h.Padding = (b[2] >> 1) & 1;
    h.Bitrate = h.Layer <= 3 ? kBitrates[h.LowSampling][h.Layer - 1][h.BitrateIndex] : 0;
    static constexpr int kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    h.SampleRate = h.FrequencyCode == 3 ? 0 : kRates[h.Mpeg25 ? 2 : h.LowSampling][h.FrequencyCode];
    h.FrameBytes = 0;
    if (h.Bitrate > 0 && h.SampleRate > 0) {
        const int bitsPerSecond = h.Bitrate * 1000;
        if (h.Layer == 1)
            h.FrameBytes = (12 * bitsPerSecond / h.SampleRate + h.Padding) * 4;
        else if (h.Layer == 3 && h.LowSampling == 1)
            h.FrameBytes = 72 * bitsPerSecond / h.SampleRate + h.Padding; // half the samples
        else
            h.FrameBytes = 144 * bitsPerSecond / h.SampleRate + h.Padding;
    }
    return true;
}

TMpeg3Head::TMpeg3Head() {
    std::memcpy(BitrateTable, kBitrates, sizeof(BitrateTable));
    ErrorText.clear();
}

int TMpeg3Head::getLength(const QByteArray& text) const {
    return int(text.size());
}

void TMpeg3Head::SetBits() {
    for (int i = 0; i < 16; ++i) {
        LowBits[i] = (HeaderLow >> i) & 1;
        HighBits[i] = (HeaderHigh >> i) & 1;
    }
}

bool TMpeg3Head::Fail() {
    LogError(QString::fromLatin1(kTag));
    return false;
}

bool TMpeg3Head::getHeader(const QString& path, const QString& fileName) {
    const int fd = ::open(QFile::encodeName(path + fileName).constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Fail();
    const bool ok = ReadOpenFile(fd);
    ::close(fd);
    return ok;
}

bool TMpeg3Head::getHeaderAt(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Fail();
    const bool ok = ReadOpenFile(fd);
    ::close(fd);
    return ok;
}

bool TMpeg3Head::ReadOpenFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail();
    // O_NONBLOCK keeps a pipe or device from hanging the read; they are no audio files.
    if (!S_ISREG(st.st_mode)) return Fail();
    return ReadHead(fd, st.st_size);
}

bool TMpeg3Head::getHeaderFromFd(int fd, qint64 fileSize) {
    return ReadHead(fd, fileSize);
}

bool TMpeg3Head::ReadHead(int fd, qint64 fileSize) {
    unsigned char head[kHeadBytes];
    const qint64 want = qMin<qint64>(kHeadBytes, fileSize);
    const qint64 got = ReadAt(fd, head, want, 0);
    if (got < want) return Fail(); // the file shrank or cannot be read
    const qint64 tag = Id3v2Length(head, got);
    if (tag > 0 && tag + 4 <= fileSize) {
        unsigned char frame[4];
        if (ReadAt(fd, frame, 4, tag) < 4) return Fail();
        return Decode(fileSize - tag, frame, 4);
    }
    return Decode(fileSize, head, got);
}

bool TMpeg3Head::getHeaderFromBytes(const QByteArray& bytes, qint64 fileSize) {
    if (fileSize < 0) fileSize = bytes.size();
    const qint64 available = qMin<qint64>(bytes.size(), fileSize);
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 tag = Id3v2Length(head, available);
    if (tag > 0 && tag + 4 <= fileSize) {
        if (available < tag + 4) return Fail(); // the bytes end inside the tag
        return Decode(fileSize - tag, head + tag, available - tag);
    }
    return Decode(fileSize, head, available);
}

bool TMpeg3Head::Decode(qint64 fileSize, const unsigned char* head, qint64 headLen) {
    FileSize = fileSize;
    if (FileSize < 4) {
        ErrorText = "Invalid MPEG file";
        return false;
    }
    if (headLen < 4) return Fail();
    const unsigned char* b = head;
    if (std::memcmp(head, "RIFF", 4) == 0 && FileSize > kHeadBytes) {
        if (headLen < kHeadBytes) return Fail();
        b = head + 70;
        FileSize -= 70;
    }
    HeaderHigh = quint16(b[0] << 8 | b[1]);
    HeaderLow = quint16(b[2] << 8 | b[3]);
    SetBits();
    if ((HeaderHigh & 0xFFE0) != 0xFFE0) {
        ErrorText = "Invalid Header";
        return false;
    }

    ErrorText.clear();
    TMpegFrameHeader frame;
    DecodeFrameHeader(b, frame);
    LowSampling = frame.LowSampling;
    Mpeg25 = frame.Mpeg25;
    Layer = frame.Layer;
    BitrateIndex = frame.BitrateIndex;

    const int frequencyCode = frame.FrequencyCode;
    if (frequencyCode == 3) ErrorText = "Stream Error!";
    FrequencyIndex = Mpeg25 == 1 ? 6 : frequencyCode + 3 * LowSampling;

    ErrorProtection = 1 - int(HighBits[0]);
    Padding = LowBits[9];
    PrivateBit = LowBits[8];
    Mode = Bits(HeaderLow, 7, 6);
    ModeExtension = Bits(HeaderLow, 5, 4);
    Copyright = LowBits[3];
    Original = LowBits[2];
    EmphasisHigh = LowBits[1];
    EmphasisLow = LowBits[0];
    if (BitrateIndex == 0) ErrorText = "Free format not Supported";

    if (Layer == 4) {
        ErrorText = "Layer not supported!";
        return false;
    }
    const int bitrate = BitrateTable[LowSampling][Layer - 1][BitrateIndex];
    const int frequency = kFrequencies[FrequencyIndex];
    int frameLength;
    if (Layer == 1)
        frameLength = (bitrate * 12000 / frequency + Padding) * 4 - 4;
    else
        frameLength = bitrate * 144000 / frequency + Padding - 4;
    const int divisor = frameLength + 3;

    static const QByteArray kVersions[3] = {QByteArrayLiteral("MPEG 1.0"),
                                            QByteArrayLiteral("MPEG 2.0"),
                                            QByteArrayLiteral("MPEG 2.5")};
    VersionText = kVersions[Mpeg25 == 1 ? 2 : LowSampling];
    // The forbidden bit-rate index and free format with padding leave no frame length to
    // divide by; such a header is not taken.
    if (BitrateIndex == 15 || divisor == 0) return Fail();
    const qint64 frames = FileSize / divisor;
    SetNumber(FrameCountText, 2 * frames);
    // 38.5 frames a second, whatever the frequency and layer.
    const qint64 seconds = 2 * frames / 77;
    char duration[48];
    char* d = std::to_chars(duration, duration + 24, seconds / 60).ptr;
    *d++ = ':';
    char secondsText[24];
    const qsizetype secondsLength =
        std::to_chars(secondsText, secondsText + sizeof secondsText, seconds % 60).ptr -
        secondsText;
    if (getLength(QByteArray::fromRawData(secondsText, secondsLength)) == 1) *d++ = '0';
    std::memcpy(d, secondsText, size_t(secondsLength));
    SetText(DurationText, duration, d + secondsLength - duration);

    LayerText = kLayerNames[Layer - 1];
    SetNumber(FrequencyText, frequency);
    SetNumber(BitrateText, bitrate);
    PrivateText = kDigits[PrivateBit];
    ModeText = kModeNames[Mode];
    ModeExtensionText = kDigits[ModeExtension];
    EmphasisHighText = YesNo(EmphasisHigh);
    ProtectionText = YesNo(ErrorProtection);
    CopyrightText = YesNo(Copyright);
    OriginalText = YesNo(Original);
    EmphasisLowText = YesNo(EmphasisLow);
    static const char kHex[] = "0123456789ABCDEF";
    char hex[8];
    for (int i = 0; i < 4; ++i) {
        hex[i] = kHex[(HeaderHigh >> (12 - 4 * i)) & 0xF];
        hex[4 + i] = kHex[(HeaderLow >> (12 - 4 * i)) & 0xF];
    }
    SetText(HeaderHex, hex, 8);
    SetNumber(FileSizeText, FileSize);
    return ErrorText.isEmpty();
}
