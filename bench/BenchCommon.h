#pragma once
// What every benchmark shares: the figure line that bench/run reads, and the memory of a process
// as /proc reports it.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

// figure<TAB>name<TAB>value<TAB>unit<TAB>goal, flushed at once so a run that stops later still
// reports it.
inline void Figure(const QString& name, double value, const char* unit, const char* goal = "") {
    std::printf("figure\t%s\t%.3f\t%s\t%s\n", qPrintable(name), value, unit, goal);
    std::fflush(stdout);
}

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
