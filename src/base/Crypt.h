#pragma once
#include <QByteArray>

// The program's own text scrambling (start-up data file, word filter file, one login value).
QByteArray EnCrypt(const QByteArray& text);
QByteArray DeCrypt(const QByteArray& text);
