#include "base/AppUtil.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/UserInterface.h"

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
    if (DataFolder::Path().isEmpty()) return;
    QDir temp(DataFolder::TempPath());
    if (!temp.exists()) return;
    // Links are removed as links; what they point to is not touched.
    const QFileInfoList entries =
        temp.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& fi : entries)
        QFile::remove(fi.absoluteFilePath());
}

void SetShellUserInterface(UserInterface* ui) {
    g_shellUi = ui;
}

UserInterface* ShellUserInterface() {
    return g_shellUi;
}

bool CallBrowser(const QString& text) {
    const QString t = text.trimmed();
    const bool mail = t.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive);
    const bool allowed = mail || t.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                         t.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // A refused address is no launch failure: it came from the network, not from the person.
    if (!allowed || !g_shellUi) {
        LogError(QStringLiteral("CallBrowser"));
        return false;
    }
    if (g_shellUi->OpenUrl(t)) return true;
    LogError(QStringLiteral("CallBrowser"));
    // Without a word the click would seem to do nothing; the address lets the person go on
    // by hand.
    g_shellUi->ShowMessage((mail ? QStringLiteral("No mail program could be started to open:\n")
                                 : QStringLiteral("No web browser could be started to open:\n")) +
                           t);
    return false;
}

bool ShellOpen(const QString& path) {
    if (!g_shellUi) {
        LogError(QStringLiteral("ShellOpen"));
        return false;
    }
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        LogError(QStringLiteral("ShellOpen"));
        if (!path.isEmpty())
            g_shellUi->ShowMessage(QStringLiteral("The file cannot be opened, it is not there "
                                                  "any more:\n") +
                                   path);
        return false;
    }
    if (g_shellUi->OpenFile(path)) return true;
    LogError(QStringLiteral("ShellOpen"));
    g_shellUi->ShowMessage(QStringLiteral("No program could be started to open the file:\n") +
                           path);
    return false;
}

void FreeSmallBlocksAtOnce() {
#if defined(__GLIBC__)
    // No fast bins: each freed block is merged with its free neighbours as it is freed.
    mallopt(M_MXFAST, 0);
#endif
}
