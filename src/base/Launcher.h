#pragma once
// Hands web addresses and files to the desktop: the browser, the mail program, the program
// that plays a downloaded song.
#include <QString>

class UserInterface;

// The front end that opens addresses and files (the window's desktop services, the console's
// printed lines). Not owned; nullptr when none.
void SetShellUserInterface(UserInterface* ui);
UserInterface* ShellUserInterface();

// Opens a web address ("http://", "https://") or a "mailto:" text. Anything else, also an
// address that arrived from the network, is refused and logged as "CallBrowser", since the
// desktop would start programs or open local files for it. When no browser or mail program
// takes the address, the person is told which address could not be opened. True when opened.
bool CallBrowser(const QString& text);

// Opens a local file with the desktop's program for it (the Downloads tab's Play). A missing
// file is logged as "ShellOpen"; a missing file or one no program takes is told to the person
// with its path. True when opened.
bool ShellOpen(const QString& path);

// Opens a local folder in the desktop's file manager (the Downloads tab's "Open Containing
// Folder"). A folder that is not there is logged as "ShellOpenFolder" and told to the person.
// True when opened.
bool ShellOpenFolder(const QString& folder);
