#include "base/AppUtil.h"

#include "base/DataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

QString Generate8RandomChars() {
    QString s;
    s.reserve(8);
    for (int i = 0; i < 8; ++i)
        s.append(QChar('a' + QRandomGenerator::global()->bounded(25)));
    return s;
}

void DeleteTempFiles() {
    if (DataFolder::Path().isEmpty()) return;
    QDir temp(DataFolder::TempPath());
    if (!temp.exists()) return;
    // Links are removed as links; what they point to is not touched.
    const QFileInfoList entries =
        temp.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& fi : entries)
        QFile::remove(fi.absoluteFilePath());
}

void FreeSmallBlocksAtOnce() {
#if defined(__GLIBC__)
    // No fast bins: each freed block is merged with its free neighbours as it is freed.
    mallopt(M_MXFAST, 0);
#endif
}
