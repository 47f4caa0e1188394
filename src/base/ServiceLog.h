#pragma once
// Where the error log goes for a program run by a service manager.

// On: each LogError line goes to standard error (ending in a line feed), which a service
// manager keeps in its journal, and no ErrorLog.txt is written in the data folder.
void SetErrorLogToStandardError(bool on);
