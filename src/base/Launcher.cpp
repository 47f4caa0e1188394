/*
 * Routes web addresses, files and folders to the front end set by SetShellUserInterface, which is
 * held in one file-local pointer that is not owned. Each opener first checks its input (the
 * address's scheme, or that the file or folder is there), logs every refusal or failure under its
 * own name through LogError, and shows the person a message with the text when the front end could
 * not open it. With no front end set, each one logs and returns false without a message.
 */
#include "base/Launcher.h"

#include "base/ErrorLog.h"
#include "base/UserInterface.h"

#include <QFileInfo>

namespace {
UserInterface* g_shellUi = nullptr;
}

void SetShellUserInterface(UserInterface* ui) {
    g_shellUi = ui;
}

UserInterface* ShellUserInterface() {
    return g_shellUi;
}

bool CallBrowser(const QString& text) {
    const QString t = text.trimmed();
    // Only picks the wording of the failure message further down; both kinds go through the same
    // OpenUrl call.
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
    // isFile is false for a folder as well as for a missing path, so a folder is refused here too.
    // An empty path is only logged, with no message.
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

bool ShellOpenFolder(const QString& folder) {
    if (!g_shellUi) {
        LogError(QStringLiteral("ShellOpenFolder"));
        return false;
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        LogError(QStringLiteral("ShellOpenFolder"));
        if (!folder.isEmpty())
            g_shellUi->ShowMessage(QStringLiteral("The folder cannot be opened, it is not there "
                                                  "any more:\n") +
                                   folder);
        return false;
    }
    // A folder goes through the same OpenFile call as a file; the front end decides which program
    // shows it.
    if (g_shellUi->OpenFile(folder)) return true;
    LogError(QStringLiteral("ShellOpenFolder"));
    g_shellUi->ShowMessage(QStringLiteral("No program could be started to open the folder:\n") +
                           folder);
    return false;
}
