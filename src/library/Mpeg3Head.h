#pragma once
// Reads the MPEG audio frame header at the start of a file (at byte 70 of a "RIFF" file, right
// after the ID3v2 tag of a file that starts with one) and turns it into numbers and display
// texts. The sizes and times are of the audio behind such a lead-in. No frame search, no VBR
// handling.
#include <QByteArray>
#include <QString>

// One frame header as its bits give it, without the display conventions of TMpeg3Head (which
// counts every MPEG 2.5 file as 11025 Hz and sizes its estimate like an MPEG 1 frame). The frame
// check walks a file with it.
struct TMpegFrameHeader {
    int LowSampling = 0;   // 0 for MPEG 1, 1 for MPEG 2 and 2.5
    int Mpeg25 = 0;        // 1 for MPEG 2.5
    int Layer = 0;         // 1..3, 4 for the reserved layer code
    int BitrateIndex = 0;  // 0 free format, 15 forbidden
    int FrequencyCode = 0; // 0..2, 3 reserved
    int Padding = 0;
    int Bitrate = 0;    // kbit/s; 0 for free format, the forbidden index and the reserved layer
    int SampleRate = 0; // Hz as the version gives it; 0 for the reserved code
    int FrameBytes = 0; // the whole frame, header included; 0 when the header does not give it
};

// Decodes four header bytes; false when the eleven sync bits are not all set (h is then
// unchanged).
bool DecodeFrameHeader(const unsigned char* b, TMpegFrameHeader& h);

class TMpeg3Head {
public:
    TMpeg3Head();

    // Reads the file named by path followed directly by fileName (path ends with a separator).
    // True exactly when the header was read and ErrorText is empty. A text header ("Invalid
    // Header") leaves every text field as the previous file left it.
    bool getHeader(const QString& path, const QString& fileName);
    // The same for a name relative to an open folder (the scan walks folders by descriptor).
    bool getHeaderAt(int dirFd, const char* name);
    // The same for a regular file already open, of fileSize bytes.
    bool getHeaderFromFd(int fd, qint64 fileSize);
    // The same for a file held in memory: bytes are the file's first bytes (at least 74 for a
    // "RIFF" file), fileSize its full size (-1: bytes is the whole file).
    bool getHeaderFromBytes(const QByteArray& bytes, qint64 fileSize = -1);

    int getLength(const QByteArray& text) const;
    void SetBits();

    int BitrateTable[2][3][16];
    int LowSampling = 0;
    int Mpeg25 = 0;
    int Layer = 0;
    int ErrorProtection = 0;
    int BitrateIndex = 0;
    int FrequencyIndex = 0;
    int Padding = 0;
    int PrivateBit = 0;
    int Mode = 0;
    int ModeExtension = 0;
    int Copyright = 0;
    int Original = 0;
    int EmphasisLow = 0;
    int EmphasisHigh = 0;
    qint64 FileSize = 0; // 64-bit so that files over 2 GiB keep their true size
    quint16 HeaderHigh = 0;
    quint16 HeaderLow = 0;
    bool LowBits[16] = {};
    bool HighBits[16] = {};

    QByteArray ErrorText;
    QByteArray VersionText;
    QByteArray FrameCountText;
    QByteArray DurationText;
    QByteArray FrequencyText;
    QByteArray LayerText;
    QByteArray BitrateText;
    QByteArray PrivateText;
    QByteArray ModeText;
    QByteArray ModeExtensionText;
    QByteArray EmphasisHighText;
    QByteArray ProtectionText;
    QByteArray CopyrightText;
    QByteArray OriginalText;
    QByteArray EmphasisLowText;
    QByteArray HeaderHex;
    QByteArray FileSizeText;

private:
    bool ReadOpenFile(int fd);
    bool ReadHead(int fd, qint64 fileSize);
    // head holds the first headLen bytes of a file of fileSize bytes.
    bool Decode(qint64 fileSize, const unsigned char* head, qint64 headLen);
    bool Fail();
};
