#include "gui/MessageWindows.h"

#include "app/Language.h"

#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "chat/PrivateMessages.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// An activation this soon after the window appeared came from the platform, not from a click.
constexpr qint64 kActivationGraceMs = 500;

QWidget* NickGroup(const QString& caption, QLabel** nickLabel, QWidget* parent) {
    auto* group = new QGroupBox(caption, parent);
    auto* row = new QHBoxLayout(group);
    row->addWidget(new QLabel("Nick Name:", group));
    *nickLabel = new QLabel(group);
    (*nickLabel)->setObjectName("Nick_Label");
    // Nicks come from other users: never read as markup.
    (*nickLabel)->setTextFormat(Qt::PlainText);
    row->addWidget(*nickLabel, 1);
    return group;
}

QWidget* MemoBox(const QString& caption, QPlainTextEdit** memo, const QString& name,
                 QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(caption, box));
    *memo = new QPlainTextEdit(box);
    (*memo)->setObjectName(name);
    column->addWidget(*memo, 1);
    return box;
}

QHBoxLayout* ButtonRow(QPushButton* b1, QPushButton* b2) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(b1);
    row->addWidget(b2);
    return row;
}

// Typed line breaks travel as CR LF; received ones are shown whatever their form. Line breaks at
// the end are not part of the message.
QByteArray WireText(const QString& typed) {
    QString text = typed;
    text.replace("\r\n", "\n");
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    text.replace('\n', "\r\n");
    return text.toUtf8();
}

} // namespace

TMessageWindowBase::TMessageWindowBase(TPrivateMessages& messages, QWidget* parent)
    : QWidget(parent, Qt::Window), m_messages(&messages) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    Button1 = new QPushButton(this);
    Button1->setObjectName("Button1");
    Button2 = new QPushButton(txtOr(47, "&Cancel"), this);
    Button2->setObjectName("Button2");
}

bool TMessageWindowBase::FormKeyDown(int key, Qt::KeyboardModifiers modifiers) {
    if (key == Qt::Key_Escape) {
        Button2->click();
        return true;
    }
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    // Enter sends, as in every chat; Ctrl+Enter still does. Shift+Enter is a line break (the
    // caller puts it into the memo); Alt or Ctrl+Shift send nothing.
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (held == Qt::NoModifier || held == Qt::ControlModifier) {
        Button1->click();
        return true;
    }
    return false;
}

bool TMessageWindowBase::eventFilter(QObject* watched, QEvent* event) {
    // The window sees its keys before the memo that has the focus.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (FormKeyDown(key->key(), key->modifiers())) return true;
        const Qt::KeyboardModifiers held =
            key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        auto* memo = qobject_cast<QPlainTextEdit*>(watched);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            held == Qt::ShiftModifier && memo && !memo->isReadOnly()) {
            // A plain LF, not the editor's own line separator character.
            memo->insertPlainText(QStringLiteral("\n"));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TMessageWindowBase::CentreOn(const QWidget* mainWindow) {
    // A message window opens over the program it belongs to, not at the screen's corner.
    QRect area;
    if (mainWindow && mainWindow->isVisible() && !mainWindow->isMinimized())
        area = mainWindow->frameGeometry();
    else if (QScreen* screen = mainWindow ? mainWindow->screen() : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (area.isEmpty()) return;
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
}

void TMessageWindowBase::SendAndClose(const QString& nick, const QString& text, int kind) {
    if (m_messages) m_messages->SendMessageToOtherUser(nick.toUtf8(), WireText(text));
    Close(kind);
}

void TMessageWindowBase::Close(int kind) {
    // Freed later by the message service's timer, never from inside this handler.
    if (m_messages) m_messages->QueueForFreeing(this, TPrivateMessages::TWindowKind(kind));
    hide();
}

// ---------------------------------------------------------------------------------------------

TSendMess::TSendMess(TPrivateMessages& messages, QWidget* parent)
    : TMessageWindowBase(messages, parent) {
    setObjectName("SendMess");
    setWindowTitle(txtOr(188, "Send Message"));
    setMinimumSize(270, 100);
    Button1->setText(txtOr(189, "&Send"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(NickGroup("To:", &Nick_Label, this));
    layout->addWidget(MemoBox("Message:", &Message_Memo, "Message_Memo", this), 1);
    layout->addLayout(ButtonRow(Button1, Button2));
    Message_Memo->installEventFilter(this);
    installEventFilter(this);
    connect(Button1, &QPushButton::clicked, this, &TSendMess::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TSendMess::Button2Click);
    resize(320, 220);
}

void TSendMess::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    Message_Memo->clear();
    Message_Memo->setFocus();
}

void TSendMess::Button1Click() {
    try {
        SendAndClose(Nick_Label->text(), Message_Memo->toPlainText(),
                     TPrivateMessages::SendWindows);
    } catch (...) {
        LogError("SendMessage/Button1Click");
    }
}

void TSendMess::Button2Click() {
    Close(TPrivateMessages::SendWindows);
}

// ---------------------------------------------------------------------------------------------

TMessageForm::TMessageForm(TPrivateMessages& messages, QWidget* parent)
    : TMessageWindowBase(messages, parent) {
    setObjectName("MessageForm");
    // A message that arrives while the user types elsewhere must not take the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(txtOr(190, "Incoming Message"));
    setMinimumSize(280, 200);
    Button1->setText(txtOr(191, "&Send Reply"));
    // The message and the reply share the height.
    auto* panels = new QSplitter(Qt::Vertical, this);
    auto* Panel1 = new QWidget(panels);
    auto* upper = new QVBoxLayout(Panel1);
    upper->setContentsMargins(0, 0, 0, 0);
    QWidget* from = NickGroup("From:", &Nick_Label, Panel1);
    Time_Label = new QLabel(from);
    Time_Label->setObjectName("Time_Label");
    from->layout()->addWidget(Time_Label);
    upper->addWidget(from);
    upper->addWidget(MemoBox("Message:", &Memo2, "Memo2", Panel1), 1);
    Memo2->setReadOnly(true);
    QWidget* Panel2 = MemoBox("Reply:", &Reply_Memo, "Reply_Memo", panels);
    panels->addWidget(Panel1);
    panels->addWidget(Panel2);
    panels->setStretchFactor(0, 1);
    panels->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panels, 1);
    layout->addLayout(ButtonRow(Button1, Button2));
    Reply_Memo->installEventFilter(this);
    Memo2->installEventFilter(this);
    installEventFilter(this);
    connect(Button1, &QPushButton::clicked, this, &TMessageForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TMessageForm::Button2Click);
    resize(340, 320);
}

TMessageForm::~TMessageForm() {
    if (m_counted && m_messages) m_messages->IncomingHidden();
}

void TMessageForm::SetMessage(const QByteArray& sender, const QByteArray& text) {
    Reply_Memo->clear();
    Nick_Label->setText(DecodeFileText(sender));
    Time_Label->setText(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")));
    QString shown = DecodeFileText(text);
    shown.replace("\r\n", "\n");
    Memo2->setPlainText(shown);
}

void TMessageForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_counted && m_messages) {
        m_counted = true;
        m_messages->IncomingShown();
    }
    if (event->spontaneous()) return;
    Reply_Memo->clear();
    // Takes effect when the user comes to this window (it opens without being activated).
    Reply_Memo->setFocus();
    // Some platforms activate a new window whatever it asks; the window the user was typing in
    // gets the keyboard back then (see event()).
    QWidget* active = QApplication::activeWindow();
    m_typingIn = active != this ? active : nullptr;
    m_shownAt.start();
}

bool TMessageForm::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && m_typingIn && m_shownAt.isValid() &&
        m_shownAt.elapsed() < kActivationGraceMs) {
        // Activated as it appeared, not by the user: hand the keyboard back.
        QPointer<QWidget> back = m_typingIn;
        m_typingIn = nullptr;
        QTimer::singleShot(0, back, [back] {
            if (back) back->activateWindow();
        });
    }
    return TMessageWindowBase::event(event);
}

void TMessageForm::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising is not hiding: the message still waits.
    if (event->spontaneous() || !m_counted) return;
    m_counted = false;
    if (m_messages) m_messages->IncomingHidden();
}

void TMessageForm::Button1Click() {
    try {
        SendAndClose(Nick_Label->text(), Reply_Memo->toPlainText(),
                     TPrivateMessages::IncomingWindows);
    } catch (...) {
        LogError("Mess/Button1Click");
    }
}

void TMessageForm::Button2Click() {
    Close(TPrivateMessages::IncomingWindows);
}
