#pragma once
// Reads the MPEG audio frame header at the start of a file (at byte 70 of a "RIFF" file, right
// after the ID3v2 tag of a file that starts with one) and turns it into numbers and display
// texts. The sizes and times are of the audio behind such a lead-in. No frame search, no VBR
// handling.
#include <QByteArray>
#include <QString>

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
