#pragma once
// Helpers shared by every test executable.
#include <QByteArray>
#include <QString>
#include <QStringList>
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

// A loopback address no other running process uses: 127.A.B.C made of this process's id, with
// A in 64..127. ctest runs tests of one fixture side by side, each test in a process of its own,
// so a fixed address would let two of them fight over the fixed search port.
QString ProcessLoopbackAddress();

// Runs write in a child process that cannot write files over 4 KiB, as on a full disk. True
// when the child ran to its end and write reported the failure (returned false).
bool ReportsFailureOnFullDisk(const std::function<bool()>& write);

// Path of a built program in the build tree (quaver, quaver-directory).
QString BuiltProgram(const QString& name);

// What a built program did when run to its end.
struct ProgramRun {
    bool finished = false; // ended by itself within the time allowed
    int exitCode = -1;
    QByteArray out, err;
};

// Runs a built program to its end (at most 30 s, standard input closed) with its home folder, the
// XDG folders and QUAVER_HOME under home, and without a display; qtPlatform, when given, is set
// as QT_QPA_PLATFORM (so "offscreen" starts the window without a screen).
ProgramRun RunProgramIn(const TempFolder& home, const QString& program, const QStringList& args,
                        const QString& qtPlatform = QString());

// Every file and folder under path, relative to it, sorted (hidden ones included).
QStringList EntriesUnder(const QString& path);

// Encodes about seconds of noise as an MP3 with lame: bitrate in kb/s, sample rate in Hz.
// Returns the file's bytes (empty when lame failed). Noise makes every file's bytes different.
QByteArray MakeMp3(const QString& path, int kbps, int hz, double seconds, quint32 seed);
