/*
 * Builds and reads the peer datagram format: a kind byte, a big-endian two-byte total length and
 * the body. HitPacker fills one buffer whose name prefix stays in place while each full datagram
 * is handed to the sink and the lines after it are cut away.
 */
#include "search/Datagram.h"

namespace Datagram {

QByteArray Build(quint8 kind, QByteArrayView body) {
    // Example: a 10-byte body gives a total of 13, written as the bytes 0x00 0x0D.
    const qsizetype total = body.size() + HeaderSize;
    if (total > 0xFFFF) return QByteArray();
    QByteArray out;
    out.reserve(total);
    out.append(char(kind));
    out.append(char((total >> 8) & 0xFF));
    out.append(char(total & 0xFF));
    out.append(body.data(), body.size());
    return out;
}

bool Parse(QByteArrayView datagram, Parsed* out) {
    if (datagram.size() < HeaderSize) return false;
    const auto* b = reinterpret_cast<const uchar*>(datagram.data());
    const qsizetype length = (qsizetype(b[1]) << 8) | b[2];
    // A datagram cut short or padded on the way fails here, since its length field no longer
    // matches.
    if (length != datagram.size()) return false;
    if (b[0] != SearchRequest && b[0] != SearchHits && b[0] != PrivateMessage) return false;
    out->Kind = b[0];
    out->Body = datagram.sliced(HeaderSize);
    return true;
}

QByteArray BuildSearchRequest(QByteArrayView query, quint8 minFrequencyKHz, quint8 minBitrate) {
    QByteArray body;
    body.reserve(query.size() + 2);
    body.append(char(minFrequencyKHz));
    body.append(char(minBitrate));
    body.append(query.data(), query.size());
    return Build(SearchRequest, body);
}

bool ParseSearchRequest(QByteArrayView body, SearchRequestBody* out) {
    if (body.size() < 2) return false;
    const auto* b = reinterpret_cast<const uchar*>(body.data());
    // A frequency byte of 44 becomes 44000 Hz; out is left untouched when the body is too short.
    out->MinFrequencyHz = int(b[0]) * 1000;
    out->MinBitrate = b[1];
    out->Query = body.sliced(2);
    return true;
}

void SplitMessage(QByteArrayView body, QByteArrayView* sender, QByteArrayView* text) {
    // Only the first "|" splits: "nick|a|b" gives the sender "nick" and the text "a|b".
    const qsizetype bar = body.indexOf('|');
    if (bar < 0) {
        *sender = QByteArrayView();
        *text = body;
        return;
    }
    *sender = body.first(bar);
    *text = body.sliced(bar + 1);
}

HitPacker::HitPacker(QByteArrayView name, Sink sink)
    : m_sink(std::move(sink)), m_nameSize(name.size()) {
    m_buffer.reserve(MaxHitDatagram);
    m_buffer.append(char(SearchHits));
    // Two placeholder length bytes, filled in by Finish.
    m_buffer.append(2, '\0');
    m_buffer.append(name.data(), name.size());
    m_buffer.append('\r');
}

bool HitPacker::Add(QByteArrayView line) {
    // MaxLine leaves room for the name's CR and the line's: with a 9-byte name it is 498, and 13 +
    // 498 + 1 fills exactly 512 bytes. A name of 510 bytes or more makes it negative, and then
    // every line is skipped.
    if (line.size() > MaxLine()) {
        ++m_skipped;
        return false;
    }
    // A line that passed the check above always fits an emptied buffer, so one flush is enough;
    // m_lines counts this datagram's lines, m_packed all of them.
    if (m_buffer.size() + line.size() + 1 > MaxHitDatagram) {
        Finish();
    }
    m_buffer.append(line.data(), line.size());
    m_buffer.append('\r');
    ++m_lines;
    ++m_packed;
    return true;
}

void HitPacker::Finish() {
    if (m_lines == 0) return;
    const qsizetype total = m_buffer.size();
    m_buffer[1] = char((total >> 8) & 0xFF);
    m_buffer[2] = char(total & 0xFF);
    if (m_sink) m_sink(m_buffer);
    Start();
}

void HitPacker::Start() {
    // Cuts back to the kind, the length bytes, the name and its CR, so the next datagram repeats
    // the name.
    m_buffer.truncate(HeaderSize + m_nameSize + 1);
    m_lines = 0;
}

void SplitHitPayload(QByteArrayView payload, QByteArrayView* name, QByteArrayView* rest) {
    const qsizetype cr = payload.indexOf('\r');
    if (cr < 0) {
        *name = payload;
        *rest = QByteArrayView();
        return;
    }
    *name = payload.first(cr);
    qsizetype next = cr + 1;
    // Example: "nick\r\nx\r" gives the name "nick" and the rest "x\r".
    if (next < payload.size() && payload[next] == '\n') ++next;
    *rest = payload.sliced(next);
}

} // namespace Datagram
