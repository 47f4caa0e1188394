/*
 * Answers the UserInterface calls with modal Qt dialogs and with QDesktopServices for opening
 * links and files. Dialogs are parented to the main window only while it is visible. The file and
 * folder pickers share RunFileDialog, which gives the dialog a name-only icon provider for its
 * run. It returns the first chosen path, or an empty string.
 */
#include "gui/GuiUserInterface.h"
#include "base/ProgramInfo.h"

#include "app/AppCore.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QUrl>

namespace {

// The file dialogs name and draw a file by its name only. The default reads a file's first bytes
// to tell its type, which blocks for good on a named pipe or a file of /proc (kmsg), and the
// window with it, as soon as such a folder is shown.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    QIcon icon(const QFileInfo& info) const override {
        // Only two icons exist, chosen by whether the entry is a folder. No file is opened to
        // choose one.
        return QFileIconProvider::icon(info.isDir() ? QFileIconProvider::Folder
                                                    : QFileIconProvider::File);
    }
    QString type(const QFileInfo& info) const override {
        if (info.isDir()) return QStringLiteral("Folder");
        // MatchExtension judges by the name's suffix alone, so the file's contents are never read.
        return QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).comment();
    }
};

QString RunFileDialog(QFileDialog& dialog) {
    // setIconProvider does not take ownership, so a local that lives until exec() returns is
    // enough.
    NameOnlyIconProvider icons;
    dialog.setIconProvider(&icons);
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList chosen = dialog.selectedFiles();
    // An empty string stands both for a cancelled dialog and for an accepted one with nothing
    // selected.
    return chosen.isEmpty() ? QString() : chosen.first();
}

} // namespace

QWidget* GuiUserInterface::Parent() const {
    // The QPointer becomes null once the window is deleted, so a destroyed window also gives no
    // parent.
    return m_parent && m_parent->isVisible() ? m_parent.data() : nullptr;
}

void GuiUserInterface::ShowMessage(const QString& text, const QString& title) {
    // An empty title is replaced by the program's name.
    QMessageBox box(QMessageBox::Information,
                    title.isEmpty() ? QString::fromLatin1(ProgramInfo::Name) : title, text,
                    QMessageBox::Ok, Parent());
    // Messages may carry text from other users: never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool GuiUserInterface::AskYesNo(const QString& title, const QString& text, Icon icon) {
    // Question is kept for any Icon value the switch does not list. Warning and Exclamation both
    // map to the warning icon.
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
    // Only Yes returns true; No or closing the box returns false.
    return box.exec() == QMessageBox::Yes;
}

QString GuiUserInterface::AskSaveFile(const QString& title, const QString& startFolder,
                                      const QString& proposedName, const QString& filter) {
    const QString start =
        startFolder.isEmpty() ? proposedName : QDir(startFolder).filePath(proposedName);
    QFileDialog dialog(Parent(), title, start, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    return RunFileDialog(dialog);
}

QString GuiUserInterface::AskFolder(const QString& title, const QString& startFolder) {
    QFileDialog dialog(Parent(), title, startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    // ShowDirsOnly hides files, so only folders can be picked.
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return RunFileDialog(dialog);
}

bool GuiUserInterface::OpenUrl(const QString& url) {
    // TolerantMode accepts common slips in the text, such as unescaped spaces. The result is false
    // when no handler opens the link.
    return QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

bool GuiUserInterface::OpenFile(const QString& path) {
    // The path becomes a file URL, so the desktop opens it with its default application.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
