#pragma once
// Small text routines for scraped song names, search URLs and received documents. All
// comparisons are case-sensitive and byte-wise on 8-bit text; case changes touch A-Z only.
#include <QByteArray>
#include <QByteArrayList>

// Splits the bytes of a received document into lines (CR LF, CR or LF end a line; a line is cut
// at its first NUL) and appends them, empty ones too. The last byte is taken as the end of the
// data and never belongs to a line, so text without a final line end loses its last character.
void LoadMemoFromMemoryStream(QByteArrayList& lines, const QByteArray& stream);

// Trims blanks and control characters, then escapes blank as "+", "/" as "%2F" and the double
// quote as "%22"; nothing else.
QByteArray FixMultiQuery(const QByteArray& query);

// Removes markup remnants and ".mp3" from a scraped name.
QByteArray TaBortSpecialTecken(const QByteArray& text);

// Makes a file name readable: "the_beatles-help.mp3" becomes "The Beatles - Help.mp3".
QByteArray ImproveMP3FileName(const QByteArray& name);

// False for scraped names that are really page furniture (links, font tags, rating images).
bool AllowMP3Name(const QByteArray& name);

void ReplaceChar(QByteArray& text, char oldChar, char newChar);
// A blank on each side of every "-" that lacks one.
void SpaceAroundDashes(QByteArray& text);
// Upper-cases every character that follows a blank.
void CapitalizeAfterSpaces(QByteArray& text);
void RemoveJunkWords(QByteArray& text);
