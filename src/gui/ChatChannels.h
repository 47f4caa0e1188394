#pragma once
// The Join dialog: the channel list and a box for a name not on it; a click on an entry closes
// it with OK.
#include <QDialog>

class QLineEdit;
class QListWidget;
class QPushButton;

class TdlgChatChannels : public QDialog {
    Q_OBJECT
public:
    explicit TdlgChatChannels(QWidget* parent = nullptr);

    void SetChannels(const QStringList& names);
    // The typed name, else the selected entry as listed; empty when neither.
    QString SelectedChannel() const;

    QListWidget* ListBox1;
    QLineEdit* editChannel;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

protected:
    void showEvent(QShowEvent* event) override;
};
