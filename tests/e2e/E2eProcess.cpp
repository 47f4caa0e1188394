/*
 * Runs test programs as child processes and turns their standard output into tab-separated lines
 * that tests wait on. The constructor splits output into lines as it arrives. WaitFor scans
 * forward from the cursor seen, so each line it returns is consumed, and later waits look only
 * past it. List moves that cursor to the current end before sending a command, then collects
 * matching rows up to the end marker. DirectoryServer and Peer build on Program: the server takes
 * its port from the listening line, and a peer takes its upload port from the ready line.
 */
#include "e2e/E2eProcess.h"

#include <QFile>
#include <QSet>

#include <csignal>
#include <sys/prctl.h>

Program::Program(const QString& path, const QStringList& args)
    : Program(path, args, QProcessEnvironment::systemEnvironment(), SIGKILL) {}

Program::Program(const QString& path, const QStringList& args,
                 const QProcessEnvironment& environment, int deathSignal) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setProcessEnvironment(environment);
    // The modifier runs in the child before exec, so the child gets deathSignal when this test
    // process dies instead of outliving it.
    process.setChildProcessModifier([deathSignal] { ::prctl(PR_SET_PDEATHSIG, deathSignal); });
    // Output arrives in arbitrary pieces, so an unfinished tail waits in buffer for its newline.
    // Each full line is trimmed, which also drops a CR. For example, reads "ready\t5" then "0\nx"
    // store "ready\t50" and keep "x".
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
        buffer += process.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            lines << buffer.left(end).trimmed();
            buffer.remove(0, end + 1);
        }
    });
    process.start(path, args);
}

Program::~Program() {
    if (process.state() != QProcess::NotRunning) Kill();
}

QList<QByteArray> Program::WaitFor(const QByteArray& prefix, int ms) {
    return WaitFor(
        prefix, [](const QList<QByteArray>&) { return true; }, ms);
}

QList<QByteArray> Program::WaitFor(const QByteArray& prefix,
                                   const std::function<bool(const QList<QByteArray>&)>& match,
                                   int ms) {
    // at stays -1 until a line matches. next lives outside the condition, so repeated calls resume
    // where the last one stopped and test each line once.
    qsizetype at = -1;
    qsizetype next = seen;
    // The condition is asked more than once per turn: it only looks at lines not seen yet.
    WaitUntil(
        [&] {
            for (; at < 0 && next < lines.size(); ++next)
                if (lines[next].startsWith(prefix) && match(lines[next].split('\t'))) at = next;
            return at >= 0;
        },
        ms);
    // On a timeout seen is left as it was, so the next wait rescans the same lines. On a match
    // seen moves just past it, and unmatched lines before it are never offered again.
    if (at < 0) return {};
    seen = at + 1;
    return lines[at].split('\t');
}

QList<QList<QByteArray>> Program::List(const QByteArray& command, const QByteArray& what) {
    const qsizetype from = lines.size();
    // Moving seen to the current end keeps an end marker printed before this command from ending
    // the wait.
    seen = qMax(seen, from);
    Send(command);
    QList<QList<QByteArray>> rows;
    if (WaitFor("end\t" + what, 20000).isEmpty()) return rows;
    // The row tag is the listing name without its final s: "users" gives "user\t", "files" gives
    // "file\t", and "favs" gives "fav\t".
    const QByteArray prefix = what.endsWith('s') ? what.chopped(1) + '\t' : what + '\t';
    // A row that arrived as an event while the listing was asked for is printed twice, once as
    // the event and once in the listing, in the same words: it is one row.
    QSet<QByteArray> taken;
    // After the wait seen points just past the end marker, so only lines between the command and
    // that marker are read.
    for (qsizetype i = from; i < seen; ++i)
        if (lines[i].startsWith(prefix) && !taken.contains(lines[i])) {
            taken.insert(lines[i]);
            rows << lines[i].split('\t');
        }
    return rows;
}

QMap<QByteArray, QList<QByteArray>> Program::Users() {
    QMap<QByteArray, QList<QByteArray>> users;
    for (const QList<QByteArray>& f : List("users", "users"))
        users.insert(f.value(1), f);
    return users;
}

void Program::Freeze() {
    ::kill(pid_t(process.processId()), SIGSTOP);
}

void Program::Kill() {
    process.kill();
    // Waits for the exit so the process is gone before the QProcess is destroyed or replaced.
    process.waitForFinished(10000);
}

int Program::Quit(int ms) {
    Send("quit");
    if (!process.waitForFinished(ms)) return -1;
    // A crash is reported as -1, like a hang, so only a normal exit shows its code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

DirectoryServer::DirectoryServer(int expireSeconds) {
    program =
        std::make_unique<Program>(BuiltProgram("quaver-directory"),
                                  QStringList{"--listen", "127.0.0.1:0", "--data", data.Path(),
                                              "--expire", QString::number(expireSeconds)});
    const QList<QByteArray> listening = program->WaitFor("listening\t", 30000);
    // Anything other than a three-field line leaves port at 0, which every test checks before
    // going on.
    if (listening.size() == 3) port = quint16(listening[2].toUInt());
}

void Peer::WriteHome(quint16 serverPort) {
    QProcess dat;
    dat.start("perl", {FixturePath("../tools/make-quaver-dat"), "-o", home.File("Quaver.dat"),
                       "http://127.0.0.1:" + QString::number(serverPort)});
    EXPECT_TRUE(dat.waitForFinished(30000) && dat.exitCode() == 0) << "make-quaver-dat";
    home.Write("Quaver.ini",
               "[Options]\r\nNickName=" + nick +
                   "\r\nNickNamePwd=pw\r\nConnectionType=7\r\nBaseDir=" + shared.Path().toUtf8() +
                   "\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=500\r\n"
                   "SearchBatchInterval=200\r\n");
    // Port 9 on the loopback refuses at once: the chat retries quietly and reaches nobody.
    home.Write("servers.ini", "[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n");
}

void Peer::Start() {
    program = std::make_unique<Program>(
        BuiltProgram("quaver"), QStringList{"--headless", "--home", home.Path(), "--bind", bind});
    const QList<QByteArray> ready = program->WaitFor("ready\t");
    ASSERT_FALSE(ready.isEmpty()) << nick.constData() << " did not start";
    // value(1) is empty when the line has only its tag, and then uploadPort becomes 0.
    uploadPort = ready.value(1).toInt();
    ASSERT_FALSE(program->WaitFor("online\t").isEmpty()) << nick.constData() << " not logged in";
}
