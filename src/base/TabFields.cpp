/*
 * Escapes text for one tab-separated field and reads it back. EscapeTabField works on the UTF-8
 * bytes and turns tab, CR, LF and backslash into two-character escapes, so a field holds no
 * separator or line break. With controlsAsHex, other C0 controls, DEL and C1 controls become \xHH.
 * UnescapeTabField undoes only the four two-character escapes.
 */
#include "base/TabFields.h"

namespace {

void AppendHex(QByteArray& out, uchar code) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[code >> 4];
    out += hex[code & 15];
}

} // namespace

QByteArray EscapeTabField(const QString& field, bool controlsAsHex) {
    const QByteArray in = field.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // C1 controls U+0080 to U+009F are the UTF-8 pairs C2 80 to C2 9F; only the second byte is
        // written, so U+0085 becomes "\x85".
        if (controlsAsHex && uchar(c) == 0xC2 && i + 1 < in.size() && uchar(in[i + 1]) >= 0x80 &&
            uchar(in[i + 1]) <= 0x9F) {
            AppendHex(out, uchar(in[++i]));
            continue;
        }
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (controlsAsHex && (uchar(c) < 0x20 || uchar(c) == 0x7F))
                AppendHex(out, uchar(c));
            else
                out += c;
        }
    }
    return out;
}

QString UnescapeTabField(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // A backslash that ends the field has nothing to pair with and is copied as it is.
        if (c != '\\' || i + 1 >= field.size()) {
            out += c;
            continue;
        }
        const char n = field[i + 1];
        const char plain = n == 't'    ? '\t'
                           : n == 'r'  ? '\r'
                           : n == 'n'  ? '\n'
                           : n == '\\' ? '\\'
                                       : 0;
        if (plain) {
            out += plain;
            ++i;
        } else {
            // For any other pair, "\x" say, the backslash is kept and the next character is copied
            // on the following pass.
            out += c;
        }
    }
    return QString::fromUtf8(out);
}
