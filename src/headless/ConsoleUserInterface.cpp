#include "headless/ConsoleUserInterface.h"

#include "app/AppCore.h"
#include "base/DataFolder.h"
#include "base/SettingsRegistry.h"
#include "headless/Console.h"

#include <QDir>

namespace {

// A proposed name comes from another user: only its last part is used, so an answer never points
// outside the chosen folder.
QString SafeFileName(const QString& proposed) {
    QString name = proposed;
    const qsizetype cut = qMax(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    if (cut >= 0) name = name.mid(cut + 1);
    name = name.trimmed();
    if (name.isEmpty() || name == "." || name == "..") name = QStringLiteral("download.mp3");
    return name;
}

} // namespace

ConsoleUserInterface::ConsoleUserInterface(TConsole& console, AppCore& core)
    : m_console(console), m_core(core) {
    // A stalled download is kept on the resume list rather than dropped.
    SetAnswer(QStringLiteral("Download aborted. Do you want to resume "), true);
}

void ConsoleUserInterface::SetAnswer(const QString& textStart, bool answer) {
    m_answers.append({textStart, answer});
}

void ConsoleUserInterface::ShowMessage(const QString& text, const QString&) {
    m_console.Print({"tell", text});
}

bool ConsoleUserInterface::AskYesNo(const QString&, const QString& text, Icon) {
    bool answer = false;
    for (const auto& [start, value] : m_answers) {
        if (text.startsWith(start)) {
            answer = value;
            break;
        }
    }
    m_console.Print({"ask", text, answer ? "Yes" : "No"});
    return answer;
}

QString ConsoleUserInterface::SaveFolder() const {
    QString folder =
        m_core.Settings().ReadString(Setting::SaveDir.Section, Setting::SaveDir.Key, QString());
    if (folder.isEmpty()) folder = DataFolder::FilePath("downloads/");
    if (!folder.endsWith('/')) folder += '/';
    QDir().mkpath(folder);
    return folder;
}

QString ConsoleUserInterface::AskSaveFile(const QString& title, const QString&,
                                          const QString& proposedName, const QString&) {
    const QString path = SaveFolder() + SafeFileName(proposedName);
    m_console.Print({"ask", title, path});
    return path;
}

QString ConsoleUserInterface::AskFolder(const QString& title, const QString&) {
    const QString folder = SaveFolder();
    m_console.Print({"ask", title, folder});
    return folder;
}

// The console opens nothing itself: printing the address hands it to whoever reads the output.
bool ConsoleUserInterface::OpenUrl(const QString& url) {
    m_console.Print({"tell", url});
    return true;
}

bool ConsoleUserInterface::OpenFile(const QString& path) {
    m_console.Print({"tell", path});
    return true;
}
