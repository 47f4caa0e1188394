#pragma once
// The settings store: a Windows-INI file read and written key by key. Section and key names are
// compared without case; every write goes to disk at once (atomically) and keeps every other
// line of the file.
#include <QByteArray>
#include <QList>
#include <QString>

class TIniFile {
public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return m_fileName; }

    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    void WriteString(const QString& section, const QString& key, const QString& value);

    // Decimal, or hexadecimal after "0x"/"0X"/"$"; the default when absent or not a number.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    void WriteInteger(const QString& section, const QString& key, int value);

    // An integer read with default 0/1; true when not 0. Written as "1"/"0".
    bool ReadBool(const QString& section, const QString& key, bool def) const;
    void WriteBool(const QString& section, const QString& key, bool value);

    // The key names of one section, in file order (used by the favourites list).
    QStringList ReadSection(const QString& section) const;
    void DeleteKey(const QString& section, const QString& key);

    // True when the last write reached the disk.
    bool LastWriteOk() const { return m_lastWriteOk; }

    // Parses raw file bytes into lines; exposed for the fuzz target and tests.
    static QList<QByteArray> SplitLines(const QByteArray& data);
    static bool ParseInteger(const QString& text, int* out);

private:
    bool Find(const QString& section, const QString& key, QByteArray* value) const;
    QList<QByteArray> Load() const;
    bool Save(const QList<QByteArray>& lines);
    void Write(const QString& section, const QString& key, const QByteArray* value);

    QString m_fileName;
    bool m_lastWriteOk = true;
};
