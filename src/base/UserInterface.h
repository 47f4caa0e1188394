#pragma once
// What a service may ask of a person. The GUI answers with Qt dialogs, the console with printed
// lines and answers that keep data, tests with a scripted fake.
#include <QString>

class UserInterface {
public:
    enum class Icon { Information, Warning, Exclamation, Error, Question };

    virtual ~UserInterface() = default;

    // A plain message box with an OK button.
    virtual void ShowMessage(const QString& text, const QString& title = QString()) = 0;
    // A Yes/No box; true for Yes.
    virtual bool AskYesNo(const QString& title, const QString& text, Icon icon) = 0;
    // A save dialog; the chosen path, or empty when cancelled.
    virtual QString AskSaveFile(const QString& title, const QString& startFolder,
                                const QString& proposedName, const QString& filter) = 0;
    // A folder picker; the chosen folder, or empty when cancelled.
    virtual QString AskFolder(const QString& title, const QString& startFolder) = 0;
    // The shell's "open" of a web address or mailto: text; false when no program took it.
    virtual bool OpenUrl(const QString& url) = 0;
    // The shell's "open" of a local file or folder (the Downloads tab's Play and Open
    // Containing Folder); false when no program took it.
    virtual bool OpenFile(const QString& path) = 0;
};
