#pragma once
// The settings store: a Windows-INI file read and written key by key. Section and key names are
// compared without case (ASCII); every write goes to disk at once, atomically, and keeps every
// other line of the file. Every TIniFile object on the same file in this process shares one
// parsed copy, re-read whenever the file on disk changes, so a read after a write always sees
// the new value.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TIniFile {
public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return m_fileName; }

    // The text, at most 2047 bytes; the default when the key is absent.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    void WriteString(const QString& section, const QString& key, const QString& value);

    // Decimal, or hexadecimal after "0x"/"0X" (text longer than two characters) or "$"; the
    // default when absent or not a number.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    void WriteInteger(const QString& section, const QString& key, int value);

    // An integer read with default 0/1; true when not 0. Written as "1"/"0".
    bool ReadBool(const QString& section, const QString& key, bool def) const;
    void WriteBool(const QString& section, const QString& key, bool value);

    // Keys holding the words "True"/"False" are read by one of two rules: on only when the text
    // is exactly "True", or on whenever it is not exactly "False". Both are case-sensitive.
    bool ReadExactlyTrue(const QString& section, const QString& key,
                         const QString& def = QStringLiteral("False")) const;
    bool ReadNotFalse(const QString& section, const QString& key,
                      const QString& def = QStringLiteral("False")) const;
    void WriteTrueFalse(const QString& section, const QString& key, bool value);

    // The key names of one section, in file order (used by the favourites list).
    QStringList ReadSection(const QString& section) const;
    void DeleteKey(const QString& section, const QString& key);

    // True when the last write reached the disk (or had nothing to change). A write is refused
    // when a name or the value cannot be stored (line breaks, "=" in a key...) or the disk fails.
    bool LastWriteOk() const { return m_lastWriteOk; }

    // Whether a key of that name can be stored and read back (favourites use nicks as keys).
    static bool CanStoreKey(const QString& key);

    // Where a settings file that could not be parsed is kept before it is replaced: the first
    // free name of fileName + ".bad", ".bad.2", ".bad.3" ...
    static QString KeepAsideName(const QString& fileName);

    // What start-up did with a settings file that could not be read whole.
    struct Salvage {
        bool SetAside = false; // the original was moved to AsideName
        QString AsideName;
        QString Reason;
        int KeptKeys = 0;          // the keys that could be read, now in a new file
        bool LoginMissing = false; // nick, password or shared folder not among them

        // What the user is told when the file was set aside.
        QString Message() const;
    };
    // A file with damaged lines, over 16 MB (its first 16 MB are read) or that fails while read
    // is moved aside (KeepAsideName) and replaced by every key that could be read, so that the
    // user can be told at once instead of at the first write. Nothing happens to a sound file,
    // a missing one, one that cannot be opened (UnusableMessage) or one that is not a plain
    // file.
    static Salvage SalvageDamaged(const QString& fileName);

    // What the user is to be told when the file exists but cannot serve as the settings store:
    // a folder, a pipe or a device, or a plain file that cannot be opened (its permissions).
    // Nothing is read from it or saved to it, and it is left as it is, so the settings it may
    // hold come back once it is put right. Empty for a plain file that opens, or none. Opens
    // nothing but a plain file, and that without waiting, so a pipe cannot hold the start.
    static QString UnusableMessage(const QString& fileName);

    // Called once in a run, for the first write to this file (through any TIniFile object) that
    // fails, with what the user is to be told; later failures are only logged. The handler runs
    // on the writing thread, after the file's lock is released.
    void SetWriteFailureHandler(std::function<void(const QString& message)> handler);
    // The user was told already (at start, say): failures from now on are only logged.
    void SetWriteFailureTold();

    // Removes the temporary files that an atomic write of fileName leaves behind when the
    // process is killed before its rename: plain files in the same folder named fileName, a dot
    // and six letters, at least one of them a capital, untouched for some seconds (another
    // process on the same folder may be writing one). Returns how many were removed.
    static int RemoveLeftoverTemporaries(const QString& fileName);

    // Splits file bytes into lines (LF or CR LF).
    static QList<QByteArray> SplitLines(const QByteArray& data);
    // The integer rule of ReadInteger; false when text is not a number.
    static bool ParseInteger(const QString& text, int* out);

    struct Shared;

private:
    bool Find(const QString& section, const QString& key, QByteArray* value) const;
    void Write(const QString& section, const QString& key, const QByteArray* value);

    QString m_fileName;
    std::shared_ptr<Shared> m_shared;
    bool m_lastWriteOk = true;
};
