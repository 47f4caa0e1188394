#pragma once
// Small services every part of the program uses: random names, the temp folder, the allocator.
// Handing web addresses and files to the desktop is in Launcher.h.
#include <QString>

// Eight letters "a".."y" ("z" never occurs): passwords made up at first start, temp file names.
QString Generate8RandomChars();

// Deletes every file in temp/ of the data folder; subfolders stay.
void DeleteTempFiles();

// Makes the C library give freed small blocks back at once instead of collecting them for one
// merge later. With glibc that later merge, after a list of 100,000 users was dropped, took tens
// of milliseconds in one piece and froze the window; elsewhere this does nothing. Called once at
// start, before anything is allocated in bulk.
void FreeSmallBlocksAtOnce();
