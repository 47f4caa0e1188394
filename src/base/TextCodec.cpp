/*
 * Converts 8-bit file text to QString, and cuts byte text without splitting a UTF-8 sequence. Pure
 * ASCII is read directly, valid UTF-8 is decoded as UTF-8, and anything else is mapped byte by
 * byte as Windows-1252 through the table.
 */
#include "base/TextCodec.h"

#include <QStringDecoder>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned codes map to
// themselves, as the platform's converter does.
const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The whole array is decoded in one call; only the error flag is used.
    const QString text = decoder(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

} // namespace

QString DecodeFileText(const QByteArray& bytes) {
    bool ascii = true;
    for (char c : bytes)
        if (quint8(c) >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII reads the same under every candidate encoding.
    if (ascii) return QString::fromLatin1(bytes);
    if (IsValidUtf8(bytes)) return QString::fromUtf8(bytes);
    QString out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const quint8 b = quint8(c);
        // Bytes outside 0x80..0x9F become the character with the same code point.
        out.append((b >= 0x80 && b < 0xA0) ? QChar(kCp1252High[b - 0x80]) : QChar(b));
    }
    return out;
}

QByteArray TruncateText(const QByteArray& text, qsizetype maxBytes) {
    if (text.size() <= maxBytes) return text;
    QByteArray cut = text.left(maxBytes);
    // Text that is not valid UTF-8 is cut at the byte.
    if (!IsValidUtf8(text)) return cut;
    // Drop a lead byte whose continuation bytes were cut off.
    qsizetype i = cut.size();
    while (i > 0 && (quint8(cut[i - 1]) & 0xC0) == 0x80)
        --i;
    if (i == 0) return cut;
    const quint8 lead = quint8(cut[i - 1]);
    // Take "aé", bytes 61 C3 A9, cut to 2 bytes, 61 C3. The lead C3 needs 2 bytes but only 1
    // remains, so the cut drops it and gives "a".
    const qsizetype need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if ((cut.size() - (i - 1)) < need) cut.truncate(i - 1);
    return cut;
}
