#pragma once
// The bytes of the TCP transfer protocol: one request line from the downloader, one answer line
// from the upload server, then the raw file. Lines end with the single byte 0xFF; the acceptance
// separates its two numbers with 0xFE. Numbers are plain decimal and must fit a signed 32-bit
// field, since every peer reads them that way.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace TransferProtocol {

constexpr char LineEnd = char(0xFF);
constexpr char NumberSeparator = char(0xFE);
constexpr char KindFileList = 0x01;
constexpr char KindSong = 0x02;
constexpr char KindAccept = 0x01;
constexpr char KindRefuse = 0x02;
// The largest number a wire field carries.
constexpr qint64 MaxWireNumber = 0x7FFFFFFF;
// A request line longer than this (line end excluded) closes the connection.
constexpr int MaxRequestLine = 4096;

// Removes every trailing 0xFF: a line followed by extra line ends reads as if it had one.
QByteArray StripLineEnds(QByteArray line);

enum class RequestKind { Empty, FileList, Song, Other };

struct Request {
    RequestKind Kind = RequestKind::Empty;
    // Song: the byte to start at. No digits, or digits that do not fit the wire field, give 0.
    qint64 Offset = 0;
    // Song: the remote path exactly as received (wire form, backslashes).
    QByteArray Path;
};

// Reads one request line (trailing 0xFF bytes are ignored).
Request ParseRequest(QByteArrayView line);

// The request lines without their line end (the connection adds it). A song request for an
// offset beyond the wire field cannot be written: empty then.
QByteArray SongRequest(qint64 offset, QByteArrayView remotePath);
QByteArray FileListRequest();

// The answer lines, line end included. An acceptance for a size beyond the wire field cannot
// be written: empty then.
QByteArray Acceptance(qint64 size, qint64 limit);
QByteArray Refusal();

struct Answer {
    bool Accepted = false;  // an acceptance whose numbers were both read
    bool Malformed = false; // began like an acceptance but its numbers were not decimal or too big
    qint64 Size = 0;
    qint64 Limit = 1;
};
// Reads one answer line (trailing 0xFF bytes are ignored).
Answer ParseAnswer(QByteArrayView line);

// A wire number: decimal digits only, no sign or blanks, at most MaxWireNumber. False otherwise.
bool ParseWireNumber(QByteArrayView digits, qint64* value);

// Which song paths the upload server serves: the path must begin with the shared folder (wire
// form, exact and case-sensitive), end in ".mp3" (any case), hold no NUL and no "." or ".."
// component, and its native form must resolve, links followed, to a file inside the shared
// folder. Returns the native path to open, or an empty string when refused.
QString ResolveSharedSong(QByteArrayView wirePath, const QString& sharedFolder);

// The extension test alone: the text from the last dot after the last separator, lower-cased.
bool HasMp3Extension(QByteArrayView wirePath);

} // namespace TransferProtocol

// "hh:mm:ss" with two digits each (hours may have more); negative gives "Number out of range".
QString IntToTimeString(qint64 seconds);
