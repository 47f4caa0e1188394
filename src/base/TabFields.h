#pragma once
// Lines of TAB-separated fields, as the console prints them and the chat history stores them: a
// TAB, CR, LF or backslash inside a field is written as \t, \r, \n, \\ so that a line stays one
// line and its fields stay apart.
#include <QByteArray>
#include <QString>

// The field as UTF-8 with those four escaped. With controlsAsHex, every other control byte (the
// C0 ones, DEL, and the C1 controls U+0080..U+009F, which act on a terminal like ESC sequences)
// is written as \xNN of its code point, so that a terminal shows it instead of acting on it.
QByteArray EscapeTabField(const QString& field, bool controlsAsHex = false);

// The reverse of the four escapes; any other backslash stays as written (a Windows path typed
// on the console, say).
QString UnescapeTabField(const QByteArray& field);
