// The configuration dialog's download folder and speed limits, clicked as a person would.
#include "gui/Configuration.h"

#include "app/AppCore.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Builds a core and its configuration dialog over a temporary data folder whose settings already
// hold a download limit of 40. A test can then check that the stored value is shown before
// anything is typed.
struct DialogRun {
    DialogRun() {
        data.Write("Quaver.ini", "[Options]\nFirstTime=0\nAcceptTerms=1\nDownloadLimit=40\n");
        core = std::make_unique<AppCore>();
        // The fake interface answers the core's questions, such as the folder picker, and records
        // its messages for the tests to read.
        core->SetUserInterface(&ui);
        dialog = std::make_unique<TfrmConfiguration>(*core);
    }
    // Reads the file itself, so a test sees what was written rather than what the dialog holds.
    // "<absent>" marks a key that was never stored.
    QString Ini(const QString& key) const {
        return TIniFile(data.File("Quaver.ini")).ReadString("Options", key, "<absent>");
    }
    // Types the text into a box as a person would, replacing what it held.
    static void Type(QWidget* box, const QString& text) {
        box->setFocus();
        // Ctrl+A selects the whole text first, so the typed keys replace it rather than being
        // added to it.
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, text);
    }

    TempDataFolder data;
    FakeUserInterface ui;
    std::unique_ptr<AppCore> core;
    // Members are destroyed in reverse order of declaration, so the dialog goes before the core it
    // refers to, and the folder outlasts both.
    std::unique_ptr<TfrmConfiguration> dialog;
};

} // namespace

TEST(ConfigurationDialog, StoresTheDownloadFolderAndBothSpeedLimits) {
    DialogRun run;
    TempFolder target;
    const QString chosen = QDir::cleanPath(target.Path() + "Songs");
    ASSERT_TRUE(QDir().mkpath(chosen));
    // Queues the answer the fake interface gives when Browse asks for a folder. Exactly one
    // AskFolder call is then expected.
    run.ui.folderAnswers << chosen;

    run.dialog->show();
    EXPECT_EQ(run.dialog->DownloadLimitSpin->value(), 40) << "the stored limit is shown";
    EXPECT_EQ(run.dialog->UploadLimitSpin->value(), 0);
    QTest::mouseClick(run.dialog->SaveDirBrowse, Qt::LeftButton);
    ASSERT_EQ(run.ui.FirstArgs("AskFolder").size(), 1);
    EXPECT_EQ(run.dialog->SaveDirEdit->text(), chosen);
    DialogRun::Type(run.dialog->DownloadLimitSpin->findChild<QLineEdit*>(), "120");
    DialogRun::Type(run.dialog->UploadLimitSpin->findChild<QLineEdit*>(), "30");
    // On OK the folder is stored with a trailing slash, so the edit later shows chosen + "/"
    // instead of what was picked.
    QTest::mouseClick(run.dialog->BitBtn1, Qt::LeftButton);

    EXPECT_EQ(run.dialog->result(), QDialog::Accepted);
    EXPECT_EQ(run.Ini("SaveDir"), chosen + "/");
    EXPECT_EQ(run.Ini("DownloadLimit"), "120");
    EXPECT_EQ(run.Ini("UploadLimit"), "30");
    // The limits apply at once.
    EXPECT_EQ(run.core->Transfers().DownloadRateLimiter().LimitKBps(), 120);
    EXPECT_EQ(run.core->Transfers().UploadRateLimiter().LimitKBps(), 30);

    // Shown again, it holds what is stored.
    run.dialog->hide();
    // Showing the dialog again reloads its fields from the stored settings.
    run.dialog->show();
    EXPECT_EQ(run.dialog->SaveDirEdit->text(), chosen + "/");
    EXPECT_EQ(run.dialog->UploadLimitSpin->value(), 30);
}

TEST(ConfigurationDialog, AFolderThatCannotBeUsedIsToldAndNothingIsStored) {
    DialogRun run;
    TempFolder target;
    run.dialog->show();
    DialogRun::Type(run.dialog->SaveDirEdit, target.Path() + "missing");
    DialogRun::Type(run.dialog->UploadLimitSpin->findChild<QLineEdit*>(), "30");
    // OK with a folder that does not exist, next to a valid upload limit.
    QTest::mouseClick(run.dialog->BitBtn1, Qt::LeftButton);

    EXPECT_TRUE(run.dialog->isVisible()) << "the dialog stays for the folder to be corrected";
    ASSERT_EQ(run.ui.FirstArgs("ShowMessage").size(), 1);
    EXPECT_TRUE(run.ui.FirstArgs("ShowMessage")[0].contains("no such folder"));
    // Nothing is stored, not even the valid limit typed beside the bad folder, and the upload
    // limiter stays unlimited.
    EXPECT_EQ(run.Ini("SaveDir"), "<absent>");
    EXPECT_EQ(run.Ini("UploadLimit"), "<absent>");
    EXPECT_TRUE(run.core->Transfers().UploadRateLimiter().Unlimited());
}

TEST(ConfigurationDialog, TheRouterAndNoticeSwitchesAreStoredThroughTheSharedSettings) {
    DialogRun run;
    run.dialog->show();
    EXPECT_TRUE(run.dialog->CheckBoxPortMapping->isChecked()) << "mapping is on by default";
    EXPECT_TRUE(run.dialog->CheckBoxNotices->isChecked());
    // Both boxes start checked, so one click each turns them off.
    QTest::mouseClick(run.dialog->CheckBoxPortMapping, Qt::LeftButton);
    QTest::mouseClick(run.dialog->CheckBoxNotices, Qt::LeftButton);
    QTest::mouseClick(run.dialog->BitBtn1, Qt::LeftButton);

    EXPECT_EQ(run.dialog->result(), QDialog::Accepted);
    // The two switches are stored in different forms, a number for port mapping and a word for
    // notices, and each is checked exactly.
    EXPECT_EQ(run.Ini("PortMapping"), "0");
    EXPECT_EQ(run.Ini("TrayNotices"), "False");
    EXPECT_FALSE(run.core->Reachability().PortMappingEnabled());
    run.dialog->hide();
    run.dialog->show();
    EXPECT_FALSE(run.dialog->CheckBoxPortMapping->isChecked());
    EXPECT_FALSE(run.dialog->CheckBoxNotices->isChecked());
    EXPECT_FALSE(run.dialog->ReachLabel->text().isEmpty()) << "the check's state is said";
}
