#pragma once
// Helpers for tests that drive whole programs: a child process read line by line, a directory
// server on an ephemeral port, console clients with their own data folders, generated songs.
#include "common/TestUtil.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// A program whose stdout is collected line by line. It dies with the test process, so a failed
// or crashed test leaves no client holding its address behind.
class Program {
public:
    Program(const QString& path, const QStringList& args);
    // The same with an environment of its own and the signal it gets when the test process ends
    // (SIGTERM lets a script stop what it started).
    Program(const QString& path, const QStringList& args, const QProcessEnvironment& environment,
            int deathSignal);
    ~Program();

    // Waits for a line starting with prefix after the last one waited for; its fields, or none
    // after the timeout.
    QList<QByteArray> WaitFor(const QByteArray& prefix, int ms = 60000);
    // The same for the first such line that also satisfies match.
    QList<QByteArray> WaitFor(const QByteArray& prefix,
                              const std::function<bool(const QList<QByteArray>&)>& match,
                              int ms = 60000);
    void Send(const QByteArray& line) { process.write(line + "\n"); }
    // Sends a listing command and returns the fields of its lines up to "end<TAB>what".
    QList<QList<QByteArray>> List(const QByteArray& command, const QByteArray& what);
    // The answer to "users": nick -> fields of its user line.
    QMap<QByteArray, QList<QByteArray>> Users();
    // Freezes the program where it stands (SIGSTOP), and kills it at once (SIGKILL).
    void Freeze();
    void Kill();
    // Sends quit and waits for the end; the exit status, or -1 when it did not end.
    int Quit(int ms = 30000);

    QProcess process;
    QByteArray buffer;
    QList<QByteArray> lines;
    qsizetype seen = 0;
};

// A quaver-directory on 127.0.0.1 and a free port, with its own data folder.
struct DirectoryServer {
    explicit DirectoryServer(int expireSeconds = 3);
    TempFolder data;
    std::unique_ptr<Program> program;
    quint16 port = 0;
};

// One console client: its data folder, its shared folder and, while it runs, its process.
struct Peer {
    Peer(const QByteArray& nick, const QString& bind) : nick(nick), bind(bind) {}
    QByteArray nick;
    QString bind;
    TempFolder home;
    TempFolder shared;
    std::unique_ptr<Program> program;
    int uploadPort = 0;

    // Writes Quaver.ini (nick, password, DSL, shared folder, no first-run questions, short
    // keep-alive and fan-out intervals), Quaver.dat for the server and a servers.ini whose only
    // chat server refuses connections.
    void WriteHome(quint16 serverPort);
    // Starts `quaver --headless` and waits for ready and the first directory reply.
    void Start();
};

