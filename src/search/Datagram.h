#pragma once
// The peer datagrams on UDP port 3593: a kind byte, the total length (header included, big-endian)
// and a body. Kind 3 asks for songs, kind 4 carries hit lines, kind 5 is a private message.
// Everything here works on bytes and touches no socket, so the fuzz targets can drive it.
#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace Datagram {

enum Kind : quint8 { SearchRequest = 3, SearchHits = 4, PrivateMessage = 5 };

constexpr int HeaderSize = 3;
// The biggest datagram the listener reads; a longer one is dropped unread.
constexpr int ReceiveBufferSize = 60000;
// A hit datagram never exceeds this, so that it crosses any path unfragmented.
constexpr int MaxHitDatagram = 512;
// The peers' receive buffers: a request holds at most 1024 bytes and a message 9024 bytes.
constexpr int MaxSearchRequest = 1024;
constexpr int MaxQueryBytes = MaxSearchRequest - 5;
constexpr int MaxMessageDatagram = 9024;
constexpr int MaxMessageBody = MaxMessageDatagram - HeaderSize;

// Header plus body; the length field says body + 3. Empty when the whole would not fit the
// two-byte length field.
QByteArray Build(quint8 kind, QByteArrayView body);

// A received datagram whose length field matches what arrived and whose kind is 3, 4 or 5.
// Body points into the given bytes.
struct Parsed {
    quint8 Kind = 0;
    QByteArrayView Body;
};
bool Parse(QByteArrayView datagram, Parsed* out);

// Kind 3. The filter bytes are sent as they are given (callers clamp them).
QByteArray BuildSearchRequest(QByteArrayView query, quint8 minFrequencyKHz, quint8 minBitrate);
struct SearchRequestBody {
    int MinFrequencyHz = 0; // the byte times 1000
    int MinBitrate = 0;
    QByteArrayView Query;
};
// False when the body is too short to hold the two filter bytes.
bool ParseSearchRequest(QByteArrayView body, SearchRequestBody* out);

// Kind 5: the sender's name, "|", the text. A body without "|" has an empty sender and is all
// text.
void SplitMessage(QByteArrayView body, QByteArrayView* sender, QByteArrayView* text);

// Packs hit lines into kind-4 datagrams of at most MaxHitDatagram bytes, each starting with the
// answering user's name and a CR and holding whole lines, each followed by a CR, in the order
// given. A line that cannot fit beside the name in one datagram is skipped: cut short it would
// name a file the peer does not have.
class HitPacker {
public:
    using Sink = std::function<void(const QByteArray& datagram)>;
    HitPacker(QByteArrayView name, Sink sink);
    // False when the line was skipped as too long.
    bool Add(QByteArrayView line);
    // Emits the datagram being filled, if it holds a line.
    void Finish();
    int LinesPacked() const { return m_packed; }
    int LinesSkipped() const { return m_skipped; }
    // The longest line that fits beside this name.
    qsizetype MaxLine() const { return MaxHitDatagram - HeaderSize - m_nameSize - 2; }

private:
    void Start();
    Sink m_sink;
    QByteArray m_buffer;
    qsizetype m_nameSize;
    int m_lines = 0;
    int m_packed = 0;
    int m_skipped = 0;
};

// Kind 4 payload as a receiver reads it: the name before the first CR (one LF right after that
// CR is skipped too), then the rest. No CR at all means a name and no lines.
void SplitHitPayload(QByteArrayView payload, QByteArrayView* name, QByteArrayView* rest);

} // namespace Datagram
