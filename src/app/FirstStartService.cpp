/*
 * Drives the start-up questions from the settings file. A delay timer calls AskQuestions, which
 * emits the dialog signals the front end shows modally and records the answers in section Options.
 * Stop sets a flag that is checked after each signal, so a dialog that ends the program cuts the
 * sequence short.
 */
#include "app/FirstStartService.h"

#include "app/Language.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "base/ProgramInfo.h"
#include "base/UserInterface.h"
#include "directory/DirectoryService.h"

#include <QStringList>

namespace {

const char* const kOptions = "Options";

} // namespace

FirstStartService::FirstStartService(TIniFile& settings, DirectoryService& directory,
                                     QObject* parent)
    : QObject(parent), m_settings(settings), m_directory(directory) {
    m_delay.setInterval(1000);
    connect(&m_delay, &QTimer::timeout, this, &FirstStartService::AskQuestions);
}

void FirstStartService::AskQuestions() {
    // A QTimer repeats unless stopped, so it is stopped here to ask only once.
    m_delay.stop();
    Guarded(nullptr, [&] {
        if (m_stopped) return;
        if (m_settings.ReadBool(kOptions, "FirstTime", true)) {
            emit ShowLanguageDialog();
            // FirstTime is cleared only after both dialogs have run, so a program stopped inside
            // either one asks them all again at the next start.
            if (m_stopped) return;
            emit ShowDisclaimer();
            if (m_stopped) return;
            m_directory.BlankConnectionType();
            m_settings.WriteBool(kOptions, "FirstTime", false);
        }
        // Right after a first start this shows the disclaimer a second time, unless its terms were
        // just accepted through AcceptTerms.
        if (!m_settings.ReadBool(kOptions, "AcceptTerms", false)) emit ShowDisclaimer();
    });
}

void FirstStartService::Stop() {
    m_stopped = true;
    m_delay.stop();
}

QString FirstStartService::DisclaimerText() const {
    QStringList parts;
    // The text is entries 115 to 120 of the language table, joined by single spaces.
    for (int n = 115; n <= 120; ++n)
        parts << txt(n);
    return parts.join(' ');
}

void FirstStartService::AcceptTerms() {
    m_settings.WriteBool(kOptions, "AcceptTerms", true);
}

void FirstStartService::InviteFriend(UserInterface& ui) {
    const QString name = QString::fromLatin1(ProgramInfo::Name);
    if (ui.AskYesNo(name, txt(142) + " " + name + "?", UserInterface::Icon::Warning))
        ::CallBrowser("mailto:?subject=" + txt(143) + "&body=" + txt(144) + " " +
                      m_directory.WebPage());
}

QString FirstStartService::TellAFriendUrl() const {
    return "mailto:?subject=Check out Orlo's Quaver!&body=The easiest way to find and exchange "
           "mp3 files on the net. It's freeware! You can download it from " +
           m_directory.WebPage();
}
