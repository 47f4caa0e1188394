#pragma once
// Numbered captions and messages from Language/<name>.txt, with English.txt as the fallback.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class TLanguage {
public:
    // Loads the current table from a file; false (table unchanged) when it cannot be opened.
    bool LoadCurrent(const QString& fileName);
    // Loads the fallback table (English.txt) once at start; a missing file gives an empty table.
    bool LoadFallback(const QString& fileName);
    // The translated text of a number, or "Translation not available: " + number.
    QString txt(int number) const;

    // Loads Language/<name>.txt of the data folder as the current table and remembers the name;
    // false (table and name unchanged) when there is no such file or the name is not a plain
    // file name.
    bool LoadCurrentLanguage(const QString& name);
    // The name given to the last successful LoadCurrentLanguage, empty before.
    const QString& CurrentName() const { return m_currentName; }

    // Splits a language file into lines the way the other platform's string lists do: CR LF,
    // LF and a lone CR each end a line.
    static QList<QByteArray> SplitTextLines(const QByteArray& data);

private:
    QList<QByteArray> m_current;
    QList<QByteArray> m_fallback;
    QString m_currentName;
};

// The program's one pair of tables.
TLanguage& Language();

// Shorthand for Language().txt(number).
QString txt(int number);
// The same, or the given text when neither table has the number (a window made before any
// table was loaded, or a data folder without English.txt).
QString txtOr(int number, const QString& untranslated);

// The folder of the language files: Language/ of the data folder, ending with '/'.
QString LanguageFolder();

// Path of the file of a language; empty when the name is not a plain file name (no folders).
QString LanguageFilePath(const QString& name);

// The names offered by the language dialog: every *.txt file of the folder without its
// extension, sorted without case.
QStringList LanguageNames(const QString& folder = LanguageFolder());
