// The window's position, size and column widths as the settings file keeps them.
#include "gui/WindowLayout.h"
#include "base/IniFile.h"

#include "common/TestUtil.h"

#include <gtest/gtest.h>

#include <QRect>

namespace {

// The "<absent>" default tells a key that is missing apart from one stored as empty.
QString Read(const TIniFile& ini, const QString& section, const QString& key) {
    return ini.ReadString(section, key, "<absent>");
}

} // namespace

TEST(WindowLayout, ReadsStoredValuesWithTheirDefaults) {
    TempFolder folder;
    const TIniFile fresh(folder.File("none.ini"));
    const WindowLayout l = WindowLayout::Read(fresh);
    // A file without any keys yields the defaults: left and top 1, size 630 by 470.
    EXPECT_EQ(QRect(l.Left, l.Top, l.Width, l.Height), QRect(1, 1, 630, 470));
    EXPECT_EQ(l.Columns.value("Res0"), 200);
    EXPECT_EQ(l.Columns.value("Res7"), 120);
    EXPECT_EQ(l.Columns.value("Dow2"), 50);
    EXPECT_EQ(l.Columns.value("OnlPanel"), 340);
    EXPECT_EQ(l.Columns.value("FaF4"), 80);
    EXPECT_EQ(l.Columns.value("Dow6"), 80);
    // 43 column keys, all filled even when nothing is stored.
    EXPECT_EQ(l.Columns.size(), 43);

    // Res1 given as 0x50 reads as 80, and the negative Up3 falls back to its default of 100.
    folder.Write("stored.ini", "[Columns]\nRes1=0x50\nUp3=-5\n[Options]\nWidth=800\n");
    const WindowLayout l2 = WindowLayout::Read(TIniFile(folder.File("stored.ini")));
    EXPECT_EQ(l2.Width, 800);
    EXPECT_EQ(l2.Columns.value("Res1"), 80);
    // A negative width would hide the column for good.
    EXPECT_EQ(l2.Columns.value("Up3"), 100);
}

TEST(WindowLayout, WritesEveryKeyAndKeepsTheOtherSettings) {
    TempFolder folder;
    // Write must keep NickName while it rewrites Maximized as 0.
    folder.Write("Quaver.ini", "[Options]\nNickName=ann\nMaximized=1\n");
    TIniFile ini(folder.File("Quaver.ini"));
    WindowLayout layout;
    layout.Left = 40;
    layout.Top = 50;
    layout.Width = 700;
    layout.Height = 500;
    layout.Columns["Res3"] = 77;
    layout.Write(ini);
    EXPECT_EQ(Read(ini, "Options", "LeftPos"), "40");
    EXPECT_EQ(Read(ini, "Options", "TopPos"), "50");
    EXPECT_EQ(Read(ini, "Options", "Width"), "700");
    EXPECT_EQ(Read(ini, "Options", "Height"), "500");
    EXPECT_EQ(Read(ini, "Options", "Maximized"), "0");
    EXPECT_EQ(Read(ini, "Columns", "Res3"), "77");
    // Res0 was never set on the layout but is written with its default of 200.
    EXPECT_EQ(Read(ini, "Columns", "Res0"), "200"); // every key is written
    EXPECT_EQ(Read(ini, "Columns", "FavPanel"), "340");
    EXPECT_EQ(Read(ini, "Options", "NickName"), "ann");
}
