#pragma once
#include <QString>

// Appends "Error in function:" TAB tag to ErrorLog.txt in the data folder. No time stamp, never
// trimmed; a log that cannot be written is silently skipped.
void LogError(const QString& tag);
