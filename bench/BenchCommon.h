#pragma once
// What every benchmark shares: the figure line that bench/run reads, the memory of a process
// as /proc reports it, and the smoke run.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

// A "key:" line of /proc/PID/status in KiB (VmRSS:, VmHWM:), -1 when it cannot be read; pid 0
// is this process.
inline long StatusKiB(qint64 pid, const char* key) {
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status")
                          : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

// --smoke: a program runs each of its cases at a tiny size, in seconds, so that CI sees at once
// when a bench stopped measuring. A smoke run fails on a figure marked INCOMPLETE, on no figure
// at all and on any failed check; the full run leaves that verdict to bench/run's summary.
struct BenchState {
    bool smoke = false;
    int figures = 0;
    int incomplete = 0;
    int failed = 0;
};
inline BenchState& Bench() {
    static BenchState state;
    return state;
}
inline bool Smoke() {
    return Bench().smoke;
}

// A check that did not hold: said on stderr, and counted against a smoke run.
inline void BenchFailed(const QString& why) {
    std::fprintf(stderr, "check failed: %s\n", qPrintable(why));
    std::fflush(stderr);
    ++Bench().failed;
}

// Where a smoke run cannot take place here (no root, a helper program not installed): the reason,
// and the exit status CTest counts as skipped.
constexpr int kBenchSkipped = 77;
inline int BenchSkip(const QString& why) {
    std::printf("skipped: %s\n", qPrintable(why));
    std::fflush(stdout);
    return kBenchSkipped;
}

// The program's main: takes --smoke out of the arguments, runs `run` and, in a smoke run, turns
// an incomplete or missing figure or a failed check into a failure.
inline int BenchMain(int argc, char** argv, int (*run)(int, char**)) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            Bench().smoke = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    const int rc = run(kept, argv);
    if (!Smoke() || rc == kBenchSkipped) return rc;
    const BenchState& s = Bench();
    if (s.figures == 0) std::fprintf(stderr, "smoke: no figure was reported\n");
    if (s.incomplete > 0) std::fprintf(stderr, "smoke: %d figure(s) INCOMPLETE\n", s.incomplete);
    if (s.failed > 0) std::fprintf(stderr, "smoke: %d check(s) failed\n", s.failed);
    if (rc != 0) std::fprintf(stderr, "smoke: the program ended with status %d\n", rc);
    return rc != 0 || s.figures == 0 || s.incomplete > 0 || s.failed > 0 ? 1 : 0;
}

// figure<TAB>name<TAB>value<TAB>unit<TAB>goal, flushed at once so a run that stops later still
// reports it.
inline void Figure(const QString& name, double value, const char* unit, const char* goal = "") {
    std::printf("figure\t%s\t%.3f\t%s\t%s\n", qPrintable(name), value, unit, goal);
    std::fflush(stdout);
    ++Bench().figures;
    if (name.contains(QLatin1String("INCOMPLETE"))) ++Bench().incomplete;
}
