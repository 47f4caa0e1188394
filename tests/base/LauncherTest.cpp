/*
 * Checks that CallBrowser passes only web and mail addresses to the shell user interface, and that
 * ShellOpen passes only files that exist. A FakeUserInterface records what would have been opened.
 * Each refusal leaves an error line in the data folder's ErrorLog.txt.
 */
#include "base/Launcher.h"

#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <gtest/gtest.h>

TEST(CallBrowser, OpensWebAndMailAddressesOnly) {
    TempDataFolder data;
    FakeUserInterface ui;
    SetShellUserInterface(&ui);
    const QString longMail = "mailto:?subject=Check out Orlo's Quaver!&body=" + QString(3000, 'b');
    struct Case {
        QString text;
        bool opened;
    } cases[] = {
        {"http://127.0.0.1:8040/quaver/help.html", true},
        {"HTTPS://example.org/translate.html", true},
        {longMail, true}, // passed whole, however long
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The fake is cleared per case, so each expectation sees only that case's URL.
        ui.Clear();
        CallBrowser(c.text);
        EXPECT_EQ(ui.Urls(), c.opened ? QStringList({c.text}) : QStringList())
            << c.text.left(40).toStdString();
    }
    // Four cases are refused, the empty text among them, and each adds one line naming
    // CallBrowser.
    EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")).count("Error in function:\tCallBrowser\r\n"),
              4);

    const QString song = data.Write("downloads/song.mp3", "id3");
    ShellOpen(song);
    ShellOpen(data.File("downloads/missing.mp3"));
    EXPECT_EQ(ui.Files(), QStringList({song}));
    EXPECT_TRUE(ReadFileBytes(data.File("ErrorLog.txt")).contains("\tShellOpen\r\n"));

    // With no user interface set, the call reaches the fake no more, so it records nothing.
    SetShellUserInterface(nullptr);
    CallBrowser("http://example.org/");
    EXPECT_EQ(ui.Urls(), QStringList());
}
