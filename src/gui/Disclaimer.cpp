/*
 * Shows a read-only disclaimer taken from the core's first-start service each time the program
 * shows the dialog. Accept records the acceptance through that service and closes as accepted.
 * Exit asks the core to terminate and closes as rejected.
 */
#include "gui/Disclaimer.h"

#include "app/AppCore.h"
#include "base/ErrorLog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

TDisclaimerForm::TDisclaimerForm(AppCore& core, QWidget* parent) : QDialog(parent), m_core(core) {
    setObjectName("DisclaimerForm");
    setWindowTitle("Legal Disclaimer");
    // A close button only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    resize(460, 360);

    Label1 = new QLabel("Legal Disclaimer", this);
    Label1->setObjectName("Label1");
    QFont heading = Label1->font();
    heading.setBold(true);
    // The heading is 1.4 times the label's default size: 9 points become 12.6.
    heading.setPointSizeF(heading.pointSizeF() * 1.4);
    Label1->setFont(heading);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    btnAccept = new QPushButton("&Accept", this);
    btnAccept->setObjectName("btnAccept");
    btnExit = new QPushButton("&Exit", this);
    btnExit->setObjectName("btnExit");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnAccept);
    buttons->addWidget(btnExit);
    auto* all = new QVBoxLayout(this);
    all->addWidget(Label1);
    // The text gets stretch factor 1, so it takes all added height while the heading and buttons
    // keep theirs.
    all->addWidget(Memo1, 1);
    all->addLayout(buttons);

    connect(btnAccept, &QPushButton::clicked, this, &TDisclaimerForm::btnAcceptClick);
    connect(btnExit, &QPushButton::clicked, this, &TDisclaimerForm::btnExitClick);
}

void TDisclaimerForm::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) FormShow();
    QDialog::showEvent(event);
}

void TDisclaimerForm::FormShow() {
    // Any exception while fetching the text is logged under this tag. The memo then keeps whatever
    // it held, and the show goes on.
    try {
        Memo1->setPlainText(m_core.FirstStart().DisclaimerText());
    } catch (...) {
        LogError("disclaimer/FormShow");
    }
}

void TDisclaimerForm::btnAcceptClick() {
    // The acceptance is stored before the dialog closes, so a caller that sees Accepted can rely
    // on it.
    m_core.FirstStart().AcceptTerms();
    accept();
}

void TDisclaimerForm::btnExitClick() {
    m_core.TerminateNow();
    reject();
}
