#pragma once
// The about box: name, version, where to report bugs, the home page.
#include <QDialog>

class AppCore;
class QLabel;
class QPushButton;

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(AppCore& core, QWidget* parent = nullptr);

    void FormShow();

    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Version;
    QLabel* Comments;
    QLabel* EMailLabel;
    QLabel* HomePageLabel;
    QPushButton* OKButton;

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppCore& m_core;
};
