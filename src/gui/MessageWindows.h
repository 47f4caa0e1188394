#pragma once
// The two private-message windows: "Send Message" writes a new message to a user, "Incoming
// Message" shows one that arrived and offers a reply. One window per message; a window closed
// by its buttons is handed to the message service, whose timer frees it later.
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class TPrivateMessages;

// Escape clicks Cancel, Enter (alone or with Ctrl) clicks Send; Shift+Enter is a line break.
class TMessageWindowBase : public QWidget {
    Q_OBJECT
public:
    QPushButton* Button1;
    QPushButton* Button2;

    // Places the window at the centre of the main window (of its screen when that is hidden).
    void CentreOn(const QWidget* mainWindow);

protected:
    explicit TMessageWindowBase(TPrivateMessages& messages, QWidget* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // True when the key was one of the window's own.
    bool FormKeyDown(int key, Qt::KeyboardModifiers modifiers);
    // Sends text to nick as typed, inner line breaks as CR LF, then closes.
    void SendAndClose(const QString& nick, const QString& text, int kind);
    void Close(int kind);

    QPointer<TPrivateMessages> m_messages;
};

class TSendMess : public TMessageWindowBase {
    Q_OBJECT
public:
    explicit TSendMess(TPrivateMessages& messages, QWidget* parent = nullptr);

    void Button1Click();
    void Button2Click();

    QLabel* Nick_Label;
    QPlainTextEdit* Message_Memo;

protected:
    void showEvent(QShowEvent* event) override;
};

class TMessageForm : public TMessageWindowBase {
    Q_OBJECT
public:
    explicit TMessageForm(TPrivateMessages& messages, QWidget* parent = nullptr);
    ~TMessageForm() override;

    // The sender and the text as received.
    void SetMessage(const QByteArray& sender, const QByteArray& text);
    void Button1Click();
    void Button2Click();

    QLabel* Nick_Label;
    QLabel* Time_Label; // when the message arrived
    QPlainTextEdit* Memo2;
    QPlainTextEdit* Reply_Memo;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool m_counted = false; // counted among the shown incoming windows
    // The window that was active when this one appeared, and when.
    QPointer<QWidget> m_typingIn;
    QElapsedTimer m_shownAt;
};
