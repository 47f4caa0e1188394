#pragma once
// Helpers shared by every test executable.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <ostream>

// GoogleTest prints strings and lists of strings as text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// Spins the event loop until cond() holds or timeoutMs passes; returns cond().
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

// Runs the event loop for about ms milliseconds (for "nothing else happens" checks only).
void SpinFor(int ms);

// A temporary folder removed at the end of the test; Path() ends with '/'.
class TempFolder {
public:
    TempFolder();
    QString Path() const;
    QString File(const QString& name) const { return Path() + name; }
    // Writes bytes to a file under the folder (sub folders are created).
    QString Write(const QString& name, const QByteArray& bytes) const;

private:
    QTemporaryDir m_dir;
};

// A temporary data folder made current for the error log, settings and temp/.
class TempDataFolder : public TempFolder {
public:
    TempDataFolder();
};

QByteArray ReadFileBytes(const QString& path);

// Path of a checked-in fixture: tests/<relative>.
QString FixturePath(const QString& relative);

// Path of a built program in the build tree (quaver, quaver-directory).
QString BuiltProgram(const QString& name);

// Encodes about seconds of noise as an MP3 with lame: bitrate in kb/s, sample rate in Hz.
// Returns the file's bytes (empty when lame failed). Noise makes every file's bytes different.
QByteArray MakeMp3(const QString& path, int kbps, int hz, double seconds, quint32 seed);
