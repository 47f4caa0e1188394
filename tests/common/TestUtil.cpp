/*
 * Shared test helpers. WaitUntil and SpinFor pump the Qt event loop in short slices. TempFolder
 * owns a QTemporaryDir that is deleted with it, and TempDataFolder also makes that folder current
 * for DataFolder. RunProgramIn starts a program found by BuiltProgram with its home and XDG
 * folders inside a TempFolder, while MakeMp3 pipes seeded noise through lame and reads the file
 * back with ReadFileBytes. ReportsFailureOnFullDisk and ProcessLoopbackAddress rely on POSIX
 * calls.
 */
#include "common/TestUtil.h"

#include "base/DataFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        // cond is checked once more after the deadline, so a condition met during the last pass
        // still counts.
        if (deadline.hasExpired()) return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Delivers pending deleteLater requests, which processEvents called here may leave
        // waiting, so objects meant to go are gone before cond is checked; the 0.5 ms sleep is
        // skipped when cond already holds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!cond()) QThread::usleep(500);
    }
    return true;
}

void SpinFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

TempFolder::TempFolder() : m_dir(QDir::tempPath() + "/quaver-test-XXXXXX") {}

QString TempFolder::Path() const { return m_dir.path() + "/"; }

QString TempFolder::Write(const QString& name, const QByteArray& bytes) const {
    const QString path = Path() + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A file that cannot be opened is skipped silently; the path is returned all the same.
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return path;
}

TempDataFolder::TempDataFolder() {
    DataFolder::SetPath(Path());
    QDir().mkpath(DataFolder::TempPath());
}

QByteArray ReadFileBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QString FixturePath(const QString& relative) {
    return QStringLiteral(QUAVER_TEST_FIXTURES) + "/" + relative;
}

QString BuiltProgram(const QString& name) {
    const QString root = QStringLiteral(QUAVER_BIN_DIR);
    for (const QString& sub : {QString("/src/"), QString("/server/"), QString("/bench/"),
                               QString("/")}) {
        const QString p = root + sub + name;
        if (QFileInfo(p).isExecutable()) return p;
    }
    // When no candidate is executable the root path is returned anyway, so starting it fails later
    // instead of here.
    return root + "/" + name;
}

ProgramRun RunProgramIn(const TempFolder& home, const QString& program, const QStringList& args,
                        const QString& qtPlatform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUAVER_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home.Path() + "home");
    env.insert("XDG_DATA_HOME", home.Path() + "data");
    env.insert("XDG_CONFIG_HOME", home.Path() + "config");
    env.insert("XDG_CACHE_HOME", home.Path() + "cache");
    if (!qtPlatform.isEmpty()) env.insert("QT_QPA_PLATFORM", qtPlatform);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProgramRun run;
    if (!p.waitForStarted(10000)) return run;
    // Closing standard input lets a program that reads it see its end instead of waiting out the
    // 30 s limit.
    p.closeWriteChannel();
    // A crash counts as not finished even when it came in time; after a timeout the program is
    // killed and waited for before its exit code and output are read.
    run.finished = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

QStringList EntriesUnder(const QString& path) {
    QStringList entries;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(path).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

QByteArray MakeMp3(const QString& path, int kbps, int hz, double seconds, quint32 seed) {
    QRandomGenerator random(seed);
    // Two bytes per 16-bit mono sample: 1.5 s at 44100 Hz gives 66150 samples, 132300 bytes, and
    // one seed always gives the same noise.
    QByteArray pcm(qsizetype(seconds * hz) * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < pcm.size(); ++i)
        pcm[i] = char(random.bounded(256));
    QProcess lame;
    // lame takes the rate in kHz (44100 becomes "44.1") and reads raw samples from standard input,
    // named by "-".
    lame.start("lame",
               {"--quiet", "-r", "-s", QString::number(hz / 1000.0), "--bitwidth", "16", "--signed",
                "--little-endian", "-m", "m", "-b", QString::number(kbps), "-", path});
    if (!lame.waitForStarted(30000)) return {};
    lame.write(pcm);
    lame.closeWriteChannel();
    if (!lame.waitForFinished(60000) || lame.exitCode() != 0) return {};
    return ReadFileBytes(path);
}

QString ProcessLoopbackAddress() {
    // pid >> 16 is at most 63, so the first part is 64..127; pid 70000 gives 127.65.17.112.
    const quint32 pid = quint32(::getpid()) & 0x3FFFFF; // a Linux process id has at most 22 bits
    return QStringLiteral("127.%1.%2.%3")
        .arg(64 + (pid >> 16))
        .arg((pid >> 8) & 0xFF)
        .arg(pid & 0xFF);
}

bool ReportsFailureOnFullDisk(const std::function<bool()>& write) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The exit code is inverted: the child ends with 0 only when write returned false.
    if (pid == 0) {
        // Each file may hold at most 4096 bytes; ignoring SIGXFSZ makes a larger write fail with
        // an error instead of ending the child.
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        ::_exit(write() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, or one that exits with 1, gives false, as does a failed fork.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
