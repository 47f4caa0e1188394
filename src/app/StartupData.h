#pragma once
// The start-up data file Quaver.dat: scrambled lines, the directory server's address among them.
#include "base/ProgramInfo.h"

#include <QString>

class UserInterface;

// Used when Quaver.dat has 7 to 9 lines: the local quaver-directory.
inline constexpr const char* kDefaultServerAddress = ProgramInfo::DefaultServerAddress;

struct TStartupData {
    // The directory server, to which the login paths are appended; empty when the file is
    // missing, empty, short or damaged.
    QString ServerAddress;
    // Line 6: base address of one web search engine's result pages.
    QString WebSearchBase;
};

// Reads the file (normally DataFolder::FilePath("Quaver.dat")). A missing or empty file shows
// "Couldn't find Quaver.dat. Please reinstall Orlo's Quaver." through ui (when given); a file
// too short for its lines or with a non-numeric line 0 or 3 is logged as "InitPages".
TStartupData InitPages(const QString& fileName, UserInterface* ui);
