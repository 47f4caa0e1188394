#include "gui/GuiUserInterface.h"
#include "base/ProgramInfo.h"

#include "app/AppCore.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

QWidget* GuiUserInterface::Parent() const {
    return m_parent && m_parent->isVisible() ? m_parent.data() : nullptr;
}

void GuiUserInterface::ShowMessage(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::Information,
                    title.isEmpty() ? QString::fromLatin1(ProgramInfo::Name) : title, text,
                    QMessageBox::Ok, Parent());
    // Messages may carry text from other users: never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool GuiUserInterface::AskYesNo(const QString& title, const QString& text, Icon icon) {
    QMessageBox::Icon boxIcon = QMessageBox::Question;
    switch (icon) {
    case Icon::Information:
        boxIcon = QMessageBox::Information;
        break;
    case Icon::Warning:
    case Icon::Exclamation:
        boxIcon = QMessageBox::Warning;
        break;
    case Icon::Error:
        boxIcon = QMessageBox::Critical;
        break;
    case Icon::Question:
        boxIcon = QMessageBox::Question;
        break;
    }
    QMessageBox box(boxIcon, title, text, QMessageBox::Yes | QMessageBox::No, Parent());
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

QString GuiUserInterface::AskSaveFile(const QString& title, const QString& startFolder,
                                      const QString& proposedName, const QString& filter) {
    const QString start =
        startFolder.isEmpty() ? proposedName : QDir(startFolder).filePath(proposedName);
    return QFileDialog::getSaveFileName(Parent(), title, start, filter);
}

QString GuiUserInterface::AskFolder(const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(Parent(), title, startFolder);
}

bool GuiUserInterface::OpenUrl(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

bool GuiUserInterface::OpenFile(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
