#pragma once
// The legal disclaimer: Accept stores the acceptance, Exit ends the program at once.
#include <QDialog>

class AppCore;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class TDisclaimerForm : public QDialog {
    Q_OBJECT
public:
    explicit TDisclaimerForm(AppCore& core, QWidget* parent = nullptr);

    void FormShow();
    void btnAcceptClick();
    void btnExitClick();

    QLabel* Label1;
    QPlainTextEdit* Memo1;
    QPushButton* btnAccept;
    QPushButton* btnExit;

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppCore& m_core;
};
