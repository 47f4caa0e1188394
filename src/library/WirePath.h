#pragma once
// Paths travel with backslash separators on every platform, since every peer splits them on
// "\". Native paths are converted here, at the file-system boundary, and nowhere else.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The native path in wire form: /home/ann/Music/a.mp3 travels as \home\ann\Music\a.mp3.
QByteArray NativeToWire(const QString& nativePath);
// The same for a native path already in file-system bytes.
QByteArray NativeBytesToWire(QByteArrayView nativeBytes);

// The wire path in native form: \home\ann\Music\a.mp3 becomes /home/ann/Music/a.mp3.
QString WireToNative(QByteArrayView wirePath);

// A native file or folder name that can travel: a backslash would read as a folder on the far
// side, and TAB, CR and LF would break the song-line format.
bool IsShareableName(QByteArrayView nativeName);
