#pragma once
// The language dialog: the languages found in Language/, OK applies the chosen one at once.
#include <QDialog>

class AppCore;
class QListWidget;
class QPushButton;

class TdlgSelectLanguage : public QDialog {
    Q_OBJECT
public:
    explicit TdlgSelectLanguage(AppCore& core, QWidget* parent = nullptr);

    void FormShow();
    void btnOkClick();
    void Button1Click();

    QListWidget* lstboxLanguages;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    QPushButton* Button1;

signals:
    // A language was loaded: every caption is set again.
    void UpdateCaptions();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppCore& m_core;
};
