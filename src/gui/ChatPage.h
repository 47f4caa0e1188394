#pragma once
// The "Chat" tab: one page per joined channel, the command box, Join and Leave.
#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

class TChatPage : public QWidget {
    Q_OBJECT
public:
    explicit TChatPage(QWidget* parent = nullptr);

    QTabWidget* PageControlChat;
    QLineEdit* editCommand;
    QPushButton* btnJoinChatChannel;
    QPushButton* btnLeaveChatChannel;
    QPlainTextEdit* Memo1; // the chat's diagnostic log, never shown
};
