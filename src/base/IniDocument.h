#pragma once
// The text of a settings file of the Windows INI kind, parsed in memory. A line "[name]" opens a
// section, "key=value" lines follow; section and key names are compared without case (ASCII).
// Every other line (comments, blank lines, text we do not understand) is kept as it stands, so
// writing one key never disturbs the rest of the file.
#include <QByteArray>
#include <QHash>
#include <QList>

class TIniDocument {
public:
    // The file's own text encoding and line end are kept when it is written back.
    enum class Encoding { Plain, Utf8Bom, Utf16LE, Utf16BE };

    // Parses the raw bytes of a file. Never fails: lines that hold binary bytes (NUL and other
    // control codes that no settings text has) are marked damaged and ignored by lookups.
    static TIniDocument Parse(const QByteArray& fileBytes);

    // True when the file held damaged lines or bytes that did not decode: writing it back would
    // lose them, so the caller keeps the original aside first.
    bool Damaged() const { return m_damaged; }

    // The value of the first key of that name in the first section of that name that has it:
    // blanks and tabs around it removed, one pair of matching quotes stripped. No length limit.
    bool Find(const QByteArray& section, const QByteArray& key, QByteArray* value) const;

    // Key names of a section (all sections of that name), in file order, each name once.
    QList<QByteArray> Keys(const QByteArray& section) const;
    // Key lines in the whole file.
    int KeyCount() const;

    // Sets a key, keeping the key's spelling and place when it exists; a new key goes after the
    // last key of its section, a new section at the end. False (nothing changed) when the names
    // or the value cannot be stored so that they read back the same. *changed tells whether the
    // text differs from before.
    bool Set(const QByteArray& section, const QByteArray& key, const QByteArray& value,
             bool* changed = nullptr);

    // Removes every occurrence of the key in sections of that name; true when one was removed.
    bool Remove(const QByteArray& section, const QByteArray& key);

    // The file bytes: original encoding and line end, a line end after the last line, damaged
    // lines left out.
    QByteArray Serialize() const;

    // What a name or value may hold to survive a write and a read unchanged.
    static bool CanStoreSection(const QByteArray& section);
    static bool CanStoreKey(const QByteArray& key);
    static bool CanStoreValue(const QByteArray& value);

private:
    enum class Kind { Blank, Comment, Section, Key, Other, Damaged };
    struct Line {
        QByteArray text; // without its line end
        Kind kind = Kind::Other;
        QByteArray name; // section or key name, trimmed
    };

    static Line ParseLine(const QByteArray& text);
    static QByteArray EncodeValue(const QByteArray& value);
    void Reindex();
    // Index of the key line, or -1.
    qsizetype FindLine(const QByteArray& section, const QByteArray& key) const;

    QList<Line> m_lines;
    // lower(section) + '\n' + lower(key) -> first key line.
    QHash<QByteArray, qsizetype> m_index;
    Encoding m_encoding = Encoding::Plain;
    QByteArray m_eol = "\r\n";
    bool m_damaged = false;
};
