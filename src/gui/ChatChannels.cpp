/*
 * Runs the Join dialog, which lists the known channels and offers a line for a channel name not on
 * the list. SetChannels refills the list, and showEvent empties the typed line for each new show.
 * After the dialog closes with OK, SelectedChannel gives the result, with a typed name winning
 * over the list.
 */
#include "gui/ChatChannels.h"

#include "app/Language.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

TdlgChatChannels::TdlgChatChannels(QWidget* parent) : QDialog(parent) {
    setObjectName("dlgChatChannels");
    setWindowTitle(txtOr(195, "Select a Chat Channel"));
    ListBox1 = new QListWidget(this);
    ListBox1->setObjectName("ListBox1");
    // A channel that is not on the list can be typed.
    editChannel = new QLineEdit(this);
    editChannel->setObjectName("editChannel");
    editChannel->setPlaceholderText("or type a channel name");
    // Return in the name line closes the dialog with OK only when something other than blanks was
    // typed.
    connect(editChannel, &QLineEdit::returnPressed, this, [this] {
        if (!editChannel->text().trimmed().isEmpty()) accept();
    });
    OKBtn = new QPushButton(txtOr(15, "OK"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(txtOr(16, "Cancel"), this);
    CancelBtn->setObjectName("CancelBtn");
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // A single click on an entry closes the dialog with OK, so that entry becomes the selection.
    connect(ListBox1, &QListWidget::itemClicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ListBox1, 1);
    layout->addWidget(editChannel);
    layout->addLayout(buttons);
    resize(260, 300);
}

void TdlgChatChannels::SetChannels(const QStringList& names) {
    ListBox1->clear();
    ListBox1->addItems(names);
}

// Clears what was typed last time, which would otherwise win over the list choice in
// SelectedChannel.
void TdlgChatChannels::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    editChannel->clear();
}

QString TdlgChatChannels::SelectedChannel() const {
    const QString typed = editChannel->text().trimmed();
    if (!typed.isEmpty()) return typed;
    const QListWidgetItem* item = ListBox1->currentItem();
    // A current item can exist without being selected, so only a selected one counts. With no
    // typed name and no selection the result is empty.
    return item && item->isSelected() ? item->text() : QString();
}
