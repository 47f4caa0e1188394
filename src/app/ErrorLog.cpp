#include "app/ErrorLog.h"

#include "app/DataFolder.h"

#include <QFile>

void LogError(const QString& tag) {
    const QString dir = DataFolder::Path();
    if (dir.isEmpty()) return;
    QFile f(dir + "ErrorLog.txt");
    if (!f.open(QIODevice::ReadWrite)) return;
    // Rewriting the whole file as lines gives the same bytes as appending one line, provided a
    // last line without its line end gets one first.
    QByteArray line;
    const qint64 size = f.size();
    if (size > 0) {
        f.seek(size - 1);
        char last = 0;
        if (f.read(&last, 1) == 1 && last != '\n') line += "\r\n";
    }
    line += "Error in function:\t" + tag.toUtf8() + "\r\n";
    f.seek(size);
    f.write(line);
}
