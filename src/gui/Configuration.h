#pragma once
// The configuration dialog (File > Options): login, language, ping and transfer limits.
#include <QDialog>

class AppCore;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;

class TfrmConfiguration : public QDialog {
    Q_OBJECT
public:
    explicit TfrmConfiguration(AppCore& core, QWidget* parent = nullptr);

    // On show: the boxes take the stored values.
    void FormShow();
    // OK: the values are written and the upload limit applies at once.
    void BitBtn1Click();

    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QGroupBox* GroupBox1;
    QPushButton* Button1;
    QGroupBox* GroupBox5;
    QPushButton* Button2;
    QGroupBox* GroupBox2;
    QCheckBox* CheckBoxPing;
    QGroupBox* GroupBox3;
    QComboBox* DownloadsCombo;
    QLabel* Label1;
    QComboBox* UploadsCombo;
    QLabel* Label2;
    QPushButton* BitBtn1;
    QPushButton* BitBtn2;

signals:
    // The two "&Change" buttons: the window opens the login or the language dialog.
    void ShowLogin();
    void ShowLanguage();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppCore& m_core;
};
