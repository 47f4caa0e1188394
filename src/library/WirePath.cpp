/*
 * Paths cross between native and wire form by swapping '/' and '\' on every build but Windows,
 * where the bytes pass unchanged. QFile's encodeName and decodeName turn QString paths into
 * file-system bytes and back.
 */
#include "library/WirePath.h"

#include <QFile>

QByteArray NativeBytesToWire(QByteArrayView nativeBytes) {
    QByteArray wire = nativeBytes.toByteArray();
#ifndef Q_OS_WIN
    wire.replace('/', '\\');
#endif
    return wire;
}

QByteArray NativeToWire(const QString& nativePath) {
    return NativeBytesToWire(QFile::encodeName(nativePath));
}

QString WireToNative(QByteArrayView wirePath) {
    QByteArray native = wirePath.toByteArray();
#ifndef Q_OS_WIN
    native.replace('\\', '/');
#endif
    return QFile::decodeName(native);
}

bool IsShareableName(QByteArrayView nativeName) {
    for (const char c : nativeName) {
        if (c == '\\' || c == '\t' || c == '\r' || c == '\n') return false;
    }
    return true;
}
