// The configuration dialog's switch for tray notices: on unless turned off, stored as the other
// True/False options are.
#include "gui/Configuration.h"

#include "app/AppCore.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// The ini has no TrayNotices key, so a checked box shows that the default is on.
TEST(NoticeOption, IsOnByDefaultAndClickingItOffIsStored) {
    TempDataFolder data;
    data.Write("Quaver.ini", "[Options]\nFirstTime=0\nAcceptTerms=1\n");
    FakeUserInterface ui;
    AppCore core;
    core.SetUserInterface(&ui);
    TfrmConfiguration dialog(core);
    dialog.show();
    EXPECT_TRUE(dialog.CheckBoxNotices->isChecked());
    QTest::mouseClick(dialog.CheckBoxNotices, Qt::LeftButton);
    // BitBtn1 accepts the dialog, and the switch is then stored as the string "False".
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(TIniFile(data.File("Quaver.ini")).ReadString("Options", "TrayNotices", "<absent>"),
              "False");
    dialog.hide();
    // Reopening the dialog must not reset the box to its default.
    dialog.show();
    EXPECT_FALSE(dialog.CheckBoxNotices->isChecked());
}
