/*
 * Builds the options dialog's single "General" page by hand and keeps it in step with the same
 * settings registry that the console and the web page read. Each show made by the program (not by
 * the window system) runs FormShow, which reads the registry's current list into the boxes. OK
 * runs BitBtn1Click, which hands every value to ApplySettings in one batch and closes only when no
 * error comes back. The two Change buttons only emit signals, so opening the login or language
 * dialog is left to whoever connects to them.
 */
#include "gui/Configuration.h"

#include "app/AppCore.h"
#include "app/AppSettings.h"
#include "base/SettingsRegistry.h"
#include "base/UserInterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Returns the same pointer it was given, so that each widget can be created, named and stored in a
// single expression.
template <typename T> T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// The slot counts the registry takes, one item each (1 to 10).
QComboBox* SlotCombo(QWidget* parent, const char* name, const SettingSpec& spec) {
    // Item i sits at index i - Low. FormShow and BitBtn1Click rely on that offset; with Low 1, the
    // value 3 is index 2.
    auto* c = Named(new QComboBox(parent), name);
    for (int i = spec.Low; i <= spec.High; ++i)
        c->addItem(QString::number(i));
    // Lets the whole range drop down without a scroll bar: for 1 to 10 that is 10 rows.
    c->setMaxVisibleItems(spec.High - spec.Low + 1);
    return c;
}

// The setting's value as the registry's front ends list it.
QString Current(const QList<AppSetting>& all, const SettingSpec& spec) {
    // A linear search by exact name. A setting missing from the list falls back to the spec's
    // Default text.
    for (const AppSetting& s : all)
        if (s.Name == QLatin1String(spec.Name)) return s.Value;
    return QString::fromLatin1(spec.Default);
}

} // namespace

// Each layout built with a widget argument installs itself on that widget. Every widget is
// parented down to the dialog, so Qt deletes them all together.
TfrmConfiguration::TfrmConfiguration(AppCore& core, QWidget* parent)
    : QDialog(parent), m_core(core) {
    setObjectName("frmConfiguration");
    setWindowTitle("Configuration");

    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    TabSheet1 = Named(new QWidget(PageControl1), "TabSheet1");
    PageControl1->addTab(TabSheet1, "General");

    GroupBox1 = Named(new QGroupBox("User Settings (login info):", TabSheet1), "GroupBox1");
    Button1 = Named(new QPushButton("&Change", GroupBox1), "Button1");
    (new QHBoxLayout(GroupBox1))->addWidget(Button1, 0, Qt::AlignLeft);

    GroupBox5 = Named(new QGroupBox("Language:", TabSheet1), "GroupBox5");
    // Its own letter: Alt+C is the login's Change.
    Button2 = Named(new QPushButton("C&hange", GroupBox5), "Button2");
    (new QHBoxLayout(GroupBox5))->addWidget(Button2, 0, Qt::AlignLeft);

    GroupBox2 = Named(new QGroupBox("Ping:", TabSheet1), "GroupBox2");
    CheckBoxPing =
        Named(new QCheckBox("Ping Online Users (recommended for fast connections only)", GroupBox2),
              "CheckBoxPing");
    (new QHBoxLayout(GroupBox2))->addWidget(CheckBoxPing);
    CheckBoxNotices = Named(
        new QCheckBox("Tray notices for messages and finished downloads while hidden", TabSheet1),
        "CheckBoxNotices");

    GroupBox3 = Named(new QGroupBox("Transfer Settings:", TabSheet1), "GroupBox3");
    DownloadsCombo = SlotCombo(GroupBox3, "DownloadsCombo", Setting::Downloads);
    Label1 = Named(new QLabel("downloads allowed simultaneously", GroupBox3), "Label1");
    UploadsCombo = SlotCombo(GroupBox3, "UploadsCombo", Setting::Uploads);
    Label2 = Named(new QLabel("uploads allowed simultaneously (per user)", GroupBox3), "Label2");
    auto* transfer = new QGridLayout(GroupBox3);
    transfer->addWidget(DownloadsCombo, 0, 0);
    transfer->addWidget(Label1, 0, 1);
    transfer->addWidget(UploadsCombo, 1, 0);
    transfer->addWidget(Label2, 1, 1);
    transfer->setColumnStretch(1, 1);

    GroupBoxOptions = Named(new QGroupBox("Downloads and speed:", TabSheet1), "GroupBoxOptions");
    SaveDirLabel = Named(new QLabel("Download folder:", GroupBoxOptions), "SaveDirLabel");
    SaveDirEdit = Named(new QLineEdit(GroupBoxOptions), "SaveDirEdit");
    SaveDirBrowse = Named(new QPushButton("Browse...", GroupBoxOptions), "SaveDirBrowse");
    // The special text is shown in place of the spin's minimum value. Both spins take their range
    // from the DownLimit spec.
    auto limitSpin = [this](const char* name) {
        auto* spin = Named(new QSpinBox(GroupBoxOptions), name);
        spin->setRange(Setting::DownLimit.Low, Setting::DownLimit.High);
        spin->setSuffix(" KB/s");
        spin->setSpecialValueText("no limit");
        return spin;
    };
    DownloadLimitSpin = limitSpin("DownloadLimitSpin");
    DownloadLimitLabel =
        Named(new QLabel("download speed limit (0 = none)", GroupBoxOptions), "DownloadLimitLabel");
    UploadLimitSpin = limitSpin("UploadLimitSpin");
    UploadLimitLabel =
        Named(new QLabel("upload speed limit (0 = none)", GroupBoxOptions), "UploadLimitLabel");
    auto* options = new QGridLayout(GroupBoxOptions);
    options->addWidget(SaveDirLabel, 0, 0);
    options->addWidget(SaveDirEdit, 0, 1);
    options->addWidget(SaveDirBrowse, 0, 2);
    options->addWidget(DownloadLimitSpin, 1, 0);
    // The label spans columns 1 and 2, so it runs under the Browse button as well as the folder
    // box.
    options->addWidget(DownloadLimitLabel, 1, 1, 1, 2);
    options->addWidget(UploadLimitSpin, 2, 0);
    options->addWidget(UploadLimitLabel, 2, 1, 1, 2);
    options->setColumnStretch(1, 1);

    GroupBoxRouter = Named(new QGroupBox("Router:", TabSheet1), "GroupBoxRouter");
    CheckBoxPortMapping = Named(
        new QCheckBox("Open my ports on the router automatically (UPnP / NAT-PMP)", GroupBoxRouter),
        "CheckBoxPortMapping");
    ReachLabel = Named(new QLabel(GroupBoxRouter), "ReachLabel");
    // The reachability text is shown as given, never read as markup. Word wrap keeps a long status
    // inside the group box.
    ReachLabel->setTextFormat(Qt::PlainText);
    ReachLabel->setWordWrap(true);
    auto* router = new QVBoxLayout(GroupBoxRouter);
    router->addWidget(CheckBoxPortMapping);
    router->addWidget(ReachLabel);

    auto* general = new QVBoxLayout(TabSheet1);
    general->addWidget(GroupBox1);
    general->addWidget(GroupBox5);
    general->addWidget(GroupBox2);
    general->addWidget(CheckBoxNotices);
    general->addWidget(GroupBox3);
    general->addWidget(GroupBoxOptions);
    general->addWidget(GroupBoxRouter);
    general->addStretch(1);

    // Makes Enter in any box trigger OK.
    BitBtn1 = Named(new QPushButton("OK", this), "BitBtn1");
    BitBtn1->setDefault(true);
    BitBtn2 = Named(new QPushButton("Cancel", this), "BitBtn2");
    // This layout has no parent. addLayout below takes it into the dialog's layout.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* all = new QVBoxLayout(this);
    // Stretch factor 1 gives all extra height to the tab widget, keeping the buttons at the
    // bottom.
    all->addWidget(PageControl1, 1);
    all->addLayout(buttons);

    // Neither Change button opens anything here: each only emits its signal.
    connect(Button1, &QPushButton::clicked, this, [this] { emit ShowLogin(); });
    connect(Button2, &QPushButton::clicked, this, [this] { emit ShowLanguage(); });
    connect(BitBtn1, &QPushButton::clicked, this, &TfrmConfiguration::BitBtn1Click);
    // Cancel closes without writing anything. Edits made in the boxes are dropped, and the next
    // show reloads the stored values.
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
    connect(SaveDirBrowse, &QPushButton::clicked, this, &TfrmConfiguration::BrowseSaveDirClick);
}

void TfrmConfiguration::showEvent(QShowEvent* event) {
    // Spontaneous shows, such as restoring a minimised window, skip FormShow so that unsaved edits
    // in the boxes survive.
    if (!event->spontaneous()) FormShow();
    QDialog::showEvent(event);
}

void TfrmConfiguration::FormShow() {
    // What the console's settings and the page show, read through the same registry.
    const QList<AppSetting> all = CurrentSettings(m_core);
    // The index is the stored value minus Low, clamped to the list. With Low 1, "4" selects index
    // 3. Text that is not a number reads as 0, giving -1, which is clamped to 0.
    const auto combo = [&all](QComboBox* box, const SettingSpec& spec) {
        box->setCurrentIndex(qBound(0, Current(all, spec).toInt() - spec.Low, box->count() - 1));
    };
    combo(DownloadsCombo, Setting::Downloads);
    combo(UploadsCombo, Setting::Uploads);
    // A box is checked only on exactly "1"; any other text, including an empty one, leaves it
    // unchecked.
    CheckBoxPing->setChecked(Current(all, Setting::Ping) == QLatin1String("1"));
    CheckBoxNotices->setChecked(Current(all, Setting::Notices) == QLatin1String("1"));
    CheckBoxPortMapping->setChecked(Current(all, Setting::PortMapping) == QLatin1String("1"));
    SaveDirEdit->setText(Current(all, Setting::SaveDir));
    // Text that is not a number reads as 0, and setValue clamps any value into the spin's range.
    DownloadLimitSpin->setValue(Current(all, Setting::DownLimit).toInt());
    UploadLimitSpin->setValue(Current(all, Setting::UpLimit).toInt());
    const TReachClient& reach = m_core.Reachability().Reach();
    // An empty text means no reachability result yet. The label then falls back to one of the two
    // fixed explanations.
    const QString text = TReachClient::Text(reach.Port(), reach.Tcp(), reach.Udp());
    // On a network of this machine alone (loopback addresses) nothing is mapped or checked.
    ReachLabel->setText(!text.isEmpty() ? text
                        : m_core.Reachability().LocalNetworkOnly()
                            ? QStringLiteral("Not checked: this network is on this "
                                             "computer only (loopback addresses).")
                            : QStringLiteral("Not checked yet."));
}

void TfrmConfiguration::BrowseSaveDirClick() {
    UserInterface* ui = m_core.Ui();
    // Without a user interface there is no picker, and the box is left untouched.
    if (!ui) return;
    const QString folder = ui->AskFolder("Download Folder", SaveDirEdit->text());
    // An empty answer means the picker was cancelled, so the box keeps its text.
    if (!folder.isEmpty()) SaveDirEdit->setText(folder);
}

void TfrmConfiguration::BitBtn1Click() {
    // The console's and the web page's set: every value is checked before any is stored, so a
    // bad folder changes nothing at all.
    const auto name = [](const SettingSpec& spec) { return QString::fromLatin1(spec.Name); };
    const auto on = [](const QCheckBox* box) {
        return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    };
    // The combos turn back into values as index + Low, the reverse of FormShow's mapping.
    QList<AppSetting> changes = {
        {name(Setting::DownLimit), QString::number(DownloadLimitSpin->value())},
        {name(Setting::UpLimit), QString::number(UploadLimitSpin->value())},
        {name(Setting::Downloads),
         QString::number(DownloadsCombo->currentIndex() + Setting::Downloads.Low)},
        {name(Setting::Uploads),
         QString::number(UploadsCombo->currentIndex() + Setting::Uploads.Low)},
        {name(Setting::Ping), on(CheckBoxPing)},
        {name(Setting::PortMapping), on(CheckBoxPortMapping)},
        {name(Setting::Notices), on(CheckBoxNotices)},
    };
    // The trimmed folder is sent only when it is non-empty and differs from the current save
    // folder, so an unchanged folder is not checked again. When sent, it goes first in the batch.
    const QString folder = SaveDirEdit->text().trimmed();
    if (!folder.isEmpty() && folder != m_core.Transfers().SaveDir())
        changes.prepend({name(Setting::SaveDir), folder});
    // An empty string from ApplySettings means every value was stored. On any error the message is
    // shown if a user interface exists, focus moves to the folder box and the dialog stays open.
    if (const QString error = ApplySettings(m_core, changes); !error.isEmpty()) {
        if (UserInterface* ui = m_core.Ui()) ui->ShowMessage(error, windowTitle());
        SaveDirEdit->setFocus();
        return;
    }
    accept();
}
