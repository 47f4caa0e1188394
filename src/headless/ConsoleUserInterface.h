#pragma once
// What the console answers where the window would ask a person: always the answer that keeps
// data, printed as "ask TAB text TAB answer"; plain messages are printed as "tell TAB text".
#include "base/UserInterface.h"

#include <QList>
#include <QPair>
#include <QString>

class AppCore;
class TConsole;

class ConsoleUserInterface : public UserInterface {
public:
    ConsoleUserInterface(TConsole& console, AppCore& core);

    // Yes/No questions whose text starts with textStart get this answer; every other question is
    // declined (No starts nothing: no browser, no new version).
    void SetAnswer(const QString& textStart, bool answer);

    void ShowMessage(const QString& text, const QString& title = QString()) override;
    bool AskYesNo(const QString& title, const QString& text, Icon icon) override;
    QString AskSaveFile(const QString& title, const QString& startFolder,
                        const QString& proposedName, const QString& filter) override;
    QString AskFolder(const QString& title, const QString& startFolder) override;
    bool OpenUrl(const QString& url) override;
    bool OpenFile(const QString& path) override;

    // The folder a save or folder dialog is answered with: SaveDir, else downloads/ in the data
    // folder (created when missing).
    QString SaveFolder() const;

private:
    TConsole& m_console;
    AppCore& m_core;
    QList<QPair<QString, bool>> m_answers;
};
