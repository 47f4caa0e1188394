#pragma once
// The login dialog: nick, password, connection type and shared folder. Apply validates and logs
// in through AppCore; Cancel drops the edits.
#include <QDialog>

class AppCore;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
struct LoginInput;

class TLoginForm : public QDialog {
    Q_OBJECT
public:
    explicit TLoginForm(AppCore& core, QWidget* parent = nullptr);

    // The boxes take these values; a code outside 0..9 shows no connection type.
    void Fill(const LoginInput& values);
    void BlankConnectionType();
    LoginInput Values() const;

    void btnOptionsApplyClick();
    void btnOptionsCancelClick();
    void Button1Click(); // "..."
    void Button2Click(); // "&Help"

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label4;
    QLineEdit* Nick_Edit;
    QLabel* Label3;
    QLabel* Label5;
    QLineEdit* Password_Edit;
    QLabel* Label8;
    QLabel* Label6;
    QComboBox* ConnectionType_Combo;
    QLabel* Label7;
    QLineEdit* Shared_Edit;
    QPushButton* Button1;
    QLabel* Label2;
    QLabel* Label9;
    QPushButton* btnOptionsApply;
    QPushButton* btnOptionsCancel;
    QPushButton* Button2;

protected:
    void showEvent(QShowEvent* event) override;
    // Escape is the same as Cancel.
    void reject() override;

private:
    AppCore& m_core;
};
