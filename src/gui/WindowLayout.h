#pragma once
// The main window's position, size and list-view column widths: read from the settings at start,
// written by the tray's Exit.
#include <QMap>
#include <QRect>
#include <QString>

class TIniFile;

struct WindowLayout {
    int Left = 1;
    int Top = 1;
    int Width = 630;
    int Height = 470;
    // The window was maximized; Left .. Height are then its size when not maximized.
    bool Maximized = false;
    QMap<QString, int> Columns; // settings section Columns: "Res0" .. "FaF4", "OnlPanel", ...

    // Section Options LeftPos, TopPos, Width, Height, Maximized and every key of section Columns,
    // with their defaults where absent (a negative width, which would hide a column for good,
    // too).
    static WindowLayout Read(const TIniFile& settings);
    // Writes all of them (every column key).
    void Write(TIniFile& settings) const;

    // The stored rectangle made to fit the screen area available (both in the toolkit's logical
    // pixels): no larger than the area, and moved inside it. A size saved on another screen, or
    // at another scale, would otherwise put the buttons and the status bar out of reach.
    static QRect FitOnScreen(const QRect& wanted, const QRect& available);
};
