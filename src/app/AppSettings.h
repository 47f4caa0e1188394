#pragma once
// What the login and configuration dialogs hold, as one set of named values that every front end
// (the dialogs, the console, the web page) reads and changes through the same checks: a value
// that is refused changes nothing at all, not even the values given beside it.
#include "directory/DirectoryService.h"

#include <QList>
#include <QString>
#include <QStringList>

class AppCore;

// The login dialog's Apply as every front end makes it: the directory's checks of nick, password
// and connection type, then the shared folder must be a folder that exists (a typo would be
// stored and shared as an empty folder). Refused: the message, and nothing is stored.
LoginCheck ApplyLoginValues(AppCore& core, const LoginInput& input);

// One setting as the console and the page name it: the names of base/SettingsRegistry.h.
struct AppSetting {
    QString Name;
    QString Value;
};

// The settings as they stand, in the registry's order (the password is never read back).
QList<AppSetting> CurrentSettings(AppCore& core);

// Changes the named settings: all are checked before any is changed. Empty when done, else why
// not (and nothing changed). Login values that change log in again with them, as the login
// dialog's Apply does.
QString ApplySettings(AppCore& core, const QList<AppSetting>& changes);

// Whether every entry of the settings registry has its row here (read, staged and applied by its
// service): a test asks, so that an entry cannot be declared and silently refused.
bool EverySettingIsApplied();
