/*
 * Builds the login dialog's widgets and layout, fills its boxes from a LoginInput and reads them
 * back into one, and handles its four buttons. Apply hands Values() to ApplyLoginValues and either
 * accepts or shows the message and focuses the box the check blamed. Cancel and Escape both refill
 * the boxes from the stored login before closing, so edits are dropped on a cancel. The connection
 * type is carried as the combo's index, with -1 when no entry is chosen. The folder button and
 * Help go through the core's user interface and the browser launcher.
 */
#include "gui/LoginForm.h"

#include "app/AppCore.h"
#include "app/AppSettings.h"
#include "base/ErrorLog.h"
#include "base/Launcher.h"
#include "base/UserInterface.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Sets the object name and returns the same pointer, so a widget is created, named and stored in
// one expression; these names are what the main window's caption tables look up with findChild.
template <typename T> T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// A word-wrapped label for the longer explanatory lines, so they break inside the group instead of
// widening the dialog to their full length.
QLabel* Hint(QWidget* parent, const char* name, const QString& text) {
    auto* l = Named(new QLabel(text, parent), name);
    l->setWordWrap(true);
    return l;
}

} // namespace

TLoginForm::TLoginForm(AppCore& core, QWidget* parent) : QDialog(parent), m_core(core) {
    setObjectName("LoginForm");
    setWindowTitle("Login");
    setMinimumSize(400, 330);
    // No close button: the dialog is left through Apply or Cancel.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    GroupBox1 = Named(new QGroupBox("User Info:", this), "GroupBox1");
    Label1 = Hint(GroupBox1, "Label1",
                  "In order to make the program work you have to fill out this form:");
    Label4 = Named(new QLabel("Nick Name:", GroupBox1), "Label4");
    Nick_Edit = Named(new QLineEdit(GroupBox1), "Nick_Edit");
    Label3 = Hint(GroupBox1, "Label3", "(a made up name to separate you from other users)");
    Label5 = Named(new QLabel("Password:", GroupBox1), "Label5");
    Password_Edit = Named(new QLineEdit(GroupBox1), "Password_Edit");
    // Someone looking over the shoulder must not read it.
    Password_Edit->setEchoMode(QLineEdit::Password);
    Label8 = Hint(GroupBox1, "Label8", "(password connected with your nick name)");
    Label6 = Named(new QLabel("Connection Type:", GroupBox1), "Label6");
    ConnectionType_Combo = Named(new QComboBox(GroupBox1), "ConnectionType_Combo");
    // The order of these entries is the connection-type code: the first entry is 0 and the tenth
    // is 9.
    ConnectionType_Combo->addItems({"I don't know", "14.4 Modem (or worse)", "28.8 Modem",
                                    "56.6 Modem", "ISDN 56k", "ISDN 128k", "Cable", "DSL", "T1",
                                    "T3 (or better)"});
    ConnectionType_Combo->setMaxVisibleItems(10);
    // Starts with no entry chosen, so Values() reports -1 until the person or Fill picks one.
    ConnectionType_Combo->setCurrentIndex(-1);
    Label7 = Named(new QLabel("Shared Folder:", GroupBox1), "Label7");
    Shared_Edit = Named(new QLineEdit(GroupBox1), "Shared_Edit");
    Button1 = Named(new QPushButton("...", GroupBox1), "Button1");
    Button1->setMaximumWidth(32);
    Label2 = Hint(GroupBox1, "Label2", "(the folder with MP3 music you would like to share)");
    Label9 = Hint(GroupBox1, "Label9",
                  "The more MP3s you share with others, the better place in the queue you will "
                  "get when downloading from popular servers.");
    // Plain text, so the translated captions set on these labels later are never read as markup.
    for (QLabel* l : {Label1, Label4, Label3, Label5, Label8, Label6, Label7, Label2, Label9})
        l->setTextFormat(Qt::PlainText);

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(Shared_Edit, 1);
    folderRow->addWidget(Button1);
    // Column 0 holds the field names and column 1 the boxes with their hints beneath them; only
    // column 1 widens with the dialog.
    auto* grid = new QGridLayout(GroupBox1);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(Label4, 1, 0);
    grid->addWidget(Nick_Edit, 1, 1);
    grid->addWidget(Label3, 2, 1);
    grid->addWidget(Label5, 3, 0);
    grid->addWidget(Password_Edit, 3, 1);
    grid->addWidget(Label8, 4, 1);
    grid->addWidget(Label6, 5, 0);
    grid->addWidget(ConnectionType_Combo, 5, 1);
    grid->addWidget(Label7, 6, 0);
    grid->addLayout(folderRow, 6, 1);
    grid->addWidget(Label2, 7, 1);
    grid->addWidget(Label9, 8, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    btnOptionsApply = Named(new QPushButton("&Apply", this), "btnOptionsApply");
    // The default button, so Enter pressed in any box triggers Apply.
    btnOptionsApply->setDefault(true);
    btnOptionsCancel = Named(new QPushButton("&Cancel", this), "btnOptionsCancel");
    Button2 = Named(new QPushButton("&Help", this), "Button2");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button2);
    buttons->addStretch(1);
    buttons->addWidget(btnOptionsApply);
    buttons->addWidget(btnOptionsCancel);
    auto* all = new QVBoxLayout(this);
    all->addWidget(GroupBox1, 1);
    all->addLayout(buttons);

    connect(btnOptionsApply, &QPushButton::clicked, this, &TLoginForm::btnOptionsApplyClick);
    connect(btnOptionsCancel, &QPushButton::clicked, this, &TLoginForm::btnOptionsCancelClick);
    connect(Button1, &QPushButton::clicked, this, &TLoginForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TLoginForm::Button2Click);
}

void TLoginForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centres the dialog on the available area of its screen every time it is shown, after the
    // base class has handled the event.
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

void TLoginForm::Fill(const LoginInput& v) {
    Nick_Edit->setText(v.Nick);
    Password_Edit->setText(v.Password);
    // A code outside the combo's entries clears the choice instead of picking one: with ten
    // entries both 10 and -1 show nothing.
    const bool known = v.ConnectionType >= 0 && v.ConnectionType < ConnectionType_Combo->count();
    ConnectionType_Combo->setCurrentIndex(known ? v.ConnectionType : -1);
    Shared_Edit->setText(v.SharedFolder);
}

void TLoginForm::BlankConnectionType() {
    ConnectionType_Combo->setCurrentIndex(-1);
}

LoginInput TLoginForm::Values() const {
    LoginInput v;
    v.Nick = Nick_Edit->text();
    v.Password = Password_Edit->text();
    // An empty current text means no entry is chosen, so it is reported as -1 whatever
    // currentIndex holds.
    v.ConnectionType =
        ConnectionType_Combo->currentText().isEmpty() ? -1 : ConnectionType_Combo->currentIndex();
    v.SharedFolder = Shared_Edit->text();
    return v;
}

void TLoginForm::btnOptionsApplyClick() {
    // The same checks as the console's and the web page's login.
    const LoginCheck check = ApplyLoginValues(m_core, Values());
    if (check.Ok()) {
        accept();
        return;
    }
    // The message appears only when there is one and a user interface is attached; the focus move
    // below happens either way.
    if (!check.Message.isEmpty() && m_core.Ui()) m_core.Ui()->ShowMessage(check.Message, "Login");
    // Focus goes to the box the check blamed; any other value leaves the focus where it was.
    switch (check.Offending) {
    case LoginCheck::Nick:
        Nick_Edit->setFocus();
        break;
    case LoginCheck::Password:
        Password_Edit->setFocus();
        break;
    case LoginCheck::ConnectionType:
        ConnectionType_Combo->setFocus();
        break;
    case LoginCheck::SharedFolder:
        Shared_Edit->setFocus();
        break;
    default:
        break;
    }
}

void TLoginForm::btnOptionsCancelClick() {
    try {
        // Puts the stored login back into the boxes, so edits made before Cancel are lost; a
        // failure is logged and the dialog still closes.
        Fill(m_core.Directory().StoredLogin());
    } catch (...) {
        LogError("Login/btnOptionsCancelClick");
    }
    // The base class's reject, not this class's override: the override calls this method, so
    // calling it here would recurse without end.
    QDialog::reject();
}

void TLoginForm::reject() {
    btnOptionsCancelClick();
}

void TLoginForm::Button1Click() {
    try {
        // Without a user interface there is no folder picker; an empty answer from the picker
        // leaves the box unchanged.
        if (!m_core.Ui()) return;
        const QString folder = m_core.Ui()->AskFolder("MP3 Folder", Shared_Edit->text());
        if (!folder.isEmpty()) Shared_Edit->setText(folder);
    } catch (...) {
        LogError("Login/Button1Click");
    }
}

void TLoginForm::Button2Click() {
    CallBrowser(m_core.Directory().WebPage("/quaver/login.html"));
}
