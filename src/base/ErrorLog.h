#pragma once
#include <QString>

// Appends "Error in function:" TAB tag to ErrorLog.txt in the data folder. No time stamp, never
// trimmed; a log that cannot be written is silently skipped.
void LogError(const QString& tag);

#include <exception>

// Runs one step of our own code; an exception it raises is logged under tag (none: ignored) and
// ends the step. True when the step ran to its end.
template <typename F> bool Guarded(const char* tag, F&& step) {
    try {
        step();
        return true;
    } catch (const std::exception&) {
    } catch (...) {
    }
    if (tag) LogError(QString::fromLatin1(tag));
    return false;
}
