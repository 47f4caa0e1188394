/*
 * Small process-wide helpers: random names, clearing the data folder's temp folder, and handing
 * links and files to the user interface registered with SetShellUserInterface. That pointer stays
 * null until it is registered, and until then both hand-offs only log an error.
 */
#include "app/AppUtil.h"

#include "app/DataFolder.h"
#include "app/ErrorLog.h"
#include "app/UserInterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
UserInterface* g_shellUi = nullptr;
}

QString Generate8RandomChars() {
    QString s;
    s.reserve(8);
    for (int i = 0; i < 8; ++i)
        s.append(QChar('a' + QRandomGenerator::global()->bounded(25)));
    return s;
}

void DeleteTempFiles() {
    // Before the data folder is set, TempPath would be the relative "temp/" of the working
    // directory, so nothing is deleted.
    if (DataFolder::Path().isEmpty()) return;
    QDir temp(DataFolder::TempPath());
    if (!temp.exists()) return;
    // Links are removed as links; what they point to is not touched.
    const QFileInfoList entries =
        temp.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Only files directly inside temp are removed; subfolders and their contents stay.
    for (const QFileInfo& fi : entries)
        QFile::remove(fi.absoluteFilePath());
}

void SetShellUserInterface(UserInterface* ui) {
    g_shellUi = ui;
}

UserInterface* ShellUserInterface() {
    return g_shellUi;
}

void CallBrowser(const QString& text) {
    const QString t = text.trimmed();
    // Only web and mail links pass, compared without case after trimming; a file path or any other
    // scheme is refused and logged under "CallBrowser".
    const bool allowed = t.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                         t.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
                         t.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive);
    if (!allowed || !g_shellUi) {
        LogError(QStringLiteral("CallBrowser"));
        return;
    }
    g_shellUi->OpenUrl(t);
}

void ShellOpen(const QString& path) {
    // Only an existing regular file is opened; a folder, an empty path or a missing interface is
    // logged under "ShellOpen".
    if (!g_shellUi || path.isEmpty() || !QFileInfo(path).isFile()) {
        LogError(QStringLiteral("ShellOpen"));
        return;
    }
    g_shellUi->OpenFile(path);
}

void FreeSmallBlocksAtOnce() {
#if defined(__GLIBC__)
    // No fast bins: each freed block is merged with its free neighbours as it is freed.
    mallopt(M_MXFAST, 0);
#endif
}
