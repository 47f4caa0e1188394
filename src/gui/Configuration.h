#pragma once
// The configuration dialog (File > Options): login, language, ping, transfer limits, the
// download folder and the speed limits.
#include <QDialog>

class AppCore;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

class TfrmConfiguration : public QDialog {
    Q_OBJECT
public:
    explicit TfrmConfiguration(AppCore& core, QWidget* parent = nullptr);

    // On show: the boxes take the stored values.
    void FormShow();
    // OK: the values are written and the upload limit applies at once, as do the speed limits.
    // A download folder that does not exist or cannot be written is told and the dialog stays.
    void BitBtn1Click();
    // "Browse...": the folder picker, starting at the folder in the box.
    void BrowseSaveDirClick();

    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QGroupBox* GroupBox1;
    QPushButton* Button1;
    QGroupBox* GroupBox5;
    QPushButton* Button2;
    QGroupBox* GroupBox2;
    QCheckBox* CheckBoxPing;
    QCheckBox* CheckBoxNotices; // tray notices (Options TrayNotices)
    QGroupBox* GroupBox3;
    QComboBox* DownloadsCombo;
    QLabel* Label1;
    QComboBox* UploadsCombo;
    QLabel* Label2;
    // Download folder and speed limits (KB/s, 0 = none).
    QGroupBox* GroupBoxOptions;
    QLabel* SaveDirLabel;
    QLineEdit* SaveDirEdit;
    QPushButton* SaveDirBrowse;
    QLabel* DownloadLimitLabel;
    QSpinBox* DownloadLimitSpin;
    QLabel* UploadLimitLabel;
    QSpinBox* UploadLimitSpin;
    // "Open my ports on the router automatically" and whether others could reach this client.
    QGroupBox* GroupBoxRouter;
    QCheckBox* CheckBoxPortMapping;
    QLabel* ReachLabel;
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
