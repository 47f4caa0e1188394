#pragma once
// The Join dialog: the channel list; a click on an entry closes it with OK.
#include <QDialog>

class QListWidget;
class QPushButton;

class TdlgChatChannels : public QDialog {
    Q_OBJECT
public:
    explicit TdlgChatChannels(QWidget* parent = nullptr);

    void SetChannels(const QStringList& names);
    // The selected entry as listed; empty when none is selected.
    QString SelectedChannel() const;

    QListWidget* ListBox1;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
};
