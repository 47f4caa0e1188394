#pragma once
// What a service asks of a person, answered with Qt dialogs and the desktop's opener.
#include "base/UserInterface.h"

#include <QPointer>
#include <QWidget>

class GuiUserInterface : public UserInterface {
public:
    explicit GuiUserInterface(QWidget* parent = nullptr) : m_parent(parent) {}

    void ShowMessage(const QString& text, const QString& title = QString()) override;
    bool AskYesNo(const QString& title, const QString& text, Icon icon) override;
    QString AskSaveFile(const QString& title, const QString& startFolder,
                        const QString& proposedName, const QString& filter) override;
    QString AskFolder(const QString& title, const QString& startFolder) override;
    bool OpenUrl(const QString& url) override;
    bool OpenFile(const QString& path) override;

private:
    // A hidden main window is no parent for a box: it would not come to the front.
    QWidget* Parent() const;

    QPointer<QWidget> m_parent;
};
