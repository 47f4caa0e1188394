#pragma once
// The main window's position, size and list-view column widths: read from the settings at start,
// written by the tray's Exit.
#include <QMap>
#include <QString>

class TIniFile;

struct WindowLayout {
    int Left = 1;
    int Top = 1;
    int Width = 630;
    int Height = 470;
    QMap<QString, int> Columns; // settings section Columns: "Res0" .. "FaF4", "OnlPanel", ...

    // Section Options LeftPos, TopPos, Width, Height and every key of section Columns, with
    // their defaults where absent (a negative width, which would hide a column for good, too).
    static WindowLayout Read(const TIniFile& settings);
    // Writes all of them (every column key, Maximized "0").
    void Write(TIniFile& settings) const;
};
