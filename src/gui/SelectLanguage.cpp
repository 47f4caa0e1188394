/*
 * Lets the user pick one of the core's languages from a list. Each show the program asks for
 * refills the list and preselects the language in use. OK or a double-click asks the core to
 * switch and, only when it accepts, emits UpdateCaptions and closes. Add New Language opens the
 * directory's translate page in a browser.
 */
#include "gui/SelectLanguage.h"

#include "app/AppCore.h"
#include "base/ErrorLog.h"
#include "base/Launcher.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

TdlgSelectLanguage::TdlgSelectLanguage(AppCore& core, QWidget* parent)
    : QDialog(parent), m_core(core) {
    setObjectName("dlgSelectLanguage");
    setWindowTitle("Select Language");
    lstboxLanguages = new QListWidget(this);
    lstboxLanguages->setObjectName("lstboxLanguages");
    btnOk = new QPushButton("OK", this);
    btnOk->setObjectName("btnOk");
    // As the default button, OK is clicked by Enter in the dialog.
    btnOk->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    Button1 = new QPushButton("Add New Language", this);
    Button1->setObjectName("Button1");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    auto* all = new QVBoxLayout(this);
    all->addWidget(lstboxLanguages, 1);
    all->addLayout(buttons);

    connect(btnOk, &QPushButton::clicked, this, &TdlgSelectLanguage::btnOkClick);
    connect(lstboxLanguages, &QListWidget::itemDoubleClicked, this,
            &TdlgSelectLanguage::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button1, &QPushButton::clicked, this, &TdlgSelectLanguage::Button1Click);
}

void TdlgSelectLanguage::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example when a minimised dialog is
    // restored; only shows the program asks for rebuild the list, so a restore keeps the user's
    // current selection.
    if (!event->spontaneous()) FormShow();
    QDialog::showEvent(event);
}

void TdlgSelectLanguage::FormShow() {
    try {
        lstboxLanguages->clear();
        lstboxLanguages->addItems(m_core.Languages().Names());
        // The language in use starts selected, so OK alone keeps it.
        const auto current = lstboxLanguages->findItems(m_core.Languages().Name(), Qt::MatchExactly);
        if (!current.isEmpty()) lstboxLanguages->setCurrentItem(current.first());
    } catch (...) {
        LogError("SelLang/FormShow");
    }
}

// Does nothing without a current item or when the core refuses the name, leaving the dialog open
// for another choice.
void TdlgSelectLanguage::btnOkClick() {
    QListWidgetItem* item = lstboxLanguages->currentItem();
    if (!item) return;
    if (!m_core.Languages().Select(item->text())) return;
    emit UpdateCaptions();
    accept();
}

void TdlgSelectLanguage::Button1Click() {
    CallBrowser(m_core.Directory().WebPage("/translate.html"));
}
