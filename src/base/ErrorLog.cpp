#include "base/ErrorLog.h"

#include "base/DataFolder.h"
#include "base/ServiceLog.h"

#include <QFile>
#include <QMutex>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> g_toStandardError{false};
} // namespace

void SetErrorLogToStandardError(bool on) {
    g_toStandardError = on;
}

void LogError(const QString& tag) {
    // The folder scan logs from a worker thread: one line at a time, or two appends at the same
    // end of the file would overwrite each other.
    static QMutex lock;
    if (g_toStandardError) {
        QByteArray text = tag.toUtf8();
        text.replace('\r', ' ').replace('\n', ' ');
        const QByteArray line = "Error in function:\t" + text + "\n";
        const QMutexLocker locked(&lock);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        return;
    }
    const QString dir = DataFolder::Path();
    if (dir.isEmpty()) return;
    const QMutexLocker locked(&lock);
    QFile f(dir + "ErrorLog.txt");
    if (!f.open(QIODevice::ReadWrite)) return;
    // Reading the log as lines and writing them all back with one more line gives the same bytes
    // as appending that line, once a last line without its line end has been given one. Only the
    // last byte is looked at, so a long log costs nothing extra.
    QByteArray line;
    const qint64 size = f.size();
    if (size > 0 && f.seek(size - 1)) {
        char last = 0;
        if (f.read(&last, 1) == 1) {
            if (last == '\r')
                line += "\n";
            else if (last != '\n')
                line += "\r\n";
        }
    }
    // One call, one line: a tag never breaks the line.
    QByteArray text = tag.toUtf8();
    text.replace('\r', ' ').replace('\n', ' ');
    line += "Error in function:\t" + text + "\r\n";
    if (!f.seek(size)) return;
    f.write(line);
}
