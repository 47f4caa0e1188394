#pragma once
// Numbered captions and messages from Language/<name>.txt, with English.txt as the fallback.
#include <QByteArray>
#include <QList>
#include <QString>

class TLanguage {
public:
    // Loads the current table from a file; false (table unchanged) when it cannot be opened.
    bool LoadCurrent(const QString& fileName);
    // Loads the fallback table (English.txt) once at start; a missing file gives an empty table.
    bool LoadFallback(const QString& fileName);
    // The translated text of a number, or "Translation not available: " + number.
    QString txt(int number) const;

private:
    QList<QByteArray> m_current;
    QList<QByteArray> m_fallback;
};

// The program's one pair of tables.
TLanguage& Language();

// Shorthand for Language().txt(number).
QString txt(int number);
