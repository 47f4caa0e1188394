#pragma once
// Small services every part of the program uses: random names, the temp folder, and handing
// web addresses and files to the desktop.
#include <QString>

class UserInterface;

// Eight letters "a".."y" ("z" never occurs): passwords made up at first start, temp file names.
QString Generate8RandomChars();

// Deletes every file in temp/ of the data folder; subfolders stay.
void DeleteTempFiles();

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

// Makes the C library give freed small blocks back at once instead of collecting them for one
// merge later. With glibc that later merge, after a list of 100,000 users was dropped, took tens
// of milliseconds in one piece and froze the window; elsewhere this does nothing. Called once at
// start, before anything is allocated in bulk.
void FreeSmallBlocksAtOnce();
