#include "base/Crypt.h"

namespace {
// Position i counted from 1: odd positions shift by '8' (56), even by '-' (45), both plus the
// length.
QByteArray Shift(const QByteArray& text, int sign) {
    QByteArray out(text);
    const int n = int(text.size());
    for (int i = 0; i < n; ++i) {
        const int add = ((i % 2 == 0) ? 56 : 45) + n;
        out[i] = char((quint8(text[i]) + sign * add) & 0xFF);
    }
    return out;
}
} // namespace

QByteArray EnCrypt(const QByteArray& text) {
    return Shift(text, +1);
}
QByteArray DeCrypt(const QByteArray& text) {
    return Shift(text, -1);
}
