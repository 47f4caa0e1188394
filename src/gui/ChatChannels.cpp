#include "gui/ChatChannels.h"

#include "app/Language.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

TdlgChatChannels::TdlgChatChannels(QWidget* parent) : QDialog(parent) {
    setObjectName("dlgChatChannels");
    setWindowTitle(txtOr(195, "Select a Chat Channel"));
    ListBox1 = new QListWidget(this);
    ListBox1->setObjectName("ListBox1");
    OKBtn = new QPushButton(txtOr(15, "OK"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(txtOr(16, "Cancel"), this);
    CancelBtn->setObjectName("CancelBtn");
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(ListBox1, &QListWidget::itemClicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ListBox1, 1);
    layout->addLayout(buttons);
    resize(260, 300);
}

void TdlgChatChannels::SetChannels(const QStringList& names) {
    ListBox1->clear();
    ListBox1->addItems(names);
}

QString TdlgChatChannels::SelectedChannel() const {
    const QListWidgetItem* item = ListBox1->currentItem();
    return item && item->isSelected() ? item->text() : QString();
}
