#pragma once
// The "Chat" tab: one page per joined channel, the command box, Join and Leave. A view over the
// chat front end: pages, panes and member lists follow its signals.
#include <QWidget>

class QDateTime;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;
class TChatFrontEnd;
class TdlgChatChannels;
enum class TChatColour;

class TChatPage : public QWidget {
    Q_OBJECT
public:
    explicit TChatPage(QWidget* parent = nullptr);

    // Shows the chat's pages and sends the user's actions to it.
    void Bind(TChatFrontEnd& chat);

    void btnJoinChatChannelClick();
    void btnLeaveChatChannelClick();
    void editCommandKeyPress();
    void PageControlChatChange(int index);

    // The pane with this tag on the page captioned channel; null when none.
    QTextEdit* FindRichEdit(const QString& channel, int tag) const;
    QListView* FindListBox(const QString& channel) const;
    // The channel or nick of a page (its tab text may carry an unread count).
    QString PageName(int index) const;
    QString CurrentPageName() const;

    QTabWidget* PageControlChat;
    QLineEdit* editCommand;
    QPushButton* btnJoinChatChannel;
    QPushButton* btnLeaveChatChannel;
    QPlainTextEdit* Memo1; // the chat's diagnostic log, never shown
    TdlgChatChannels* dlgChatChannels = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void UpdateLeaveButton();
    void ShowUnread(const QString& nick, int unread);
    // "HH:mm" today, with the date for another day; an invalid time is now.
    static QString TimeOfLine(const QDateTime& time);
    void AddLine(const QString& channel, int tag, const QString& text, TChatColour colour,
                 int removedFromTop, const QDateTime& time, bool timed);
    void AddNewChannelTabSheet(const QString& channel);
    void ActivatePage(const QString& channel);
    void RemovePage(const QString& channel);
    void AddLine(const QString& channel, int tag, const QString& text, TChatColour colour,
                 int removedFromTop);
    QWidget* FindPage(const QString& channel) const;

    TChatFrontEnd* m_chat = nullptr;
};
