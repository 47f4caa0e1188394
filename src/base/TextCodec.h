#pragma once
// Text in files and on the wire is 8-bit. This platform writes UTF-8; text that is not valid
// UTF-8 came from an older Windows-1252 system and is read as such.
#include <QByteArray>
#include <QString>

// UTF-8 when the bytes are valid UTF-8, else Windows-1252.
QString DecodeFileText(const QByteArray& bytes);

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence (text that is not
// valid UTF-8 is cut at the byte).
QByteArray TruncateText(const QByteArray& text, qsizetype maxBytes);
