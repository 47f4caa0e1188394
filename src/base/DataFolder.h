#pragma once
// The data folder plays the role of "the program folder": settings, error log, song database,
// resume list, language files, chat files and temp/ all live there.
#include <QString>
#include <QStringList>

namespace DataFolder {

// --home DIR wins, then $QUAVER_HOME, then the per-user data folder.
QString Resolve(const QString& homeOption);

// Makes dir the data folder (created when missing). Must run before anything writes a file.
void SetPath(const QString& dir);

// The data folder with a trailing '/', empty until SetPath ran.
QString Path();

// Path() + name.
QString FilePath(const QString& name);

// Path() + "temp/".
QString TempPath();

// Folder of the shipped defaults (Language/, servers.ini, Quaver.dat, www/ ...): next to an
// installed binary, else the source tree's data/ folder.
QString ShippedDataDir();

// Copies every shipped file that is missing in the data folder (never overwrites).
void InstallDefaults();

} // namespace DataFolder
