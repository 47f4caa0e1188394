/*
 * Loads and saves the main window's position, size, maximized flag and column widths through an
 * INI-style settings object, and clamps a saved rectangle into a screen area. Read and Write both
 * walk the same table of column keys, so only keys in that table reach the file, and Read puts
 * every table key into Columns even when the file lacks it.
 */
#include "gui/WindowLayout.h"

#include "base/IniFile.h"

#include <QList>
#include <QPair>

namespace {

const char* const kOptions = "Options";
const char* const kColumns = "Columns";

// Every key of the settings section Columns with its default width, in file order.
const QList<QPair<QString, int>>& ColumnDefaults() {
    // Built once on first use as a function-local static and shared by Read and Write; the lambda
    // fills it in file order, so the group calls below fix the order of the keys in the file.
    static const QList<QPair<QString, int>> table = [] {
        QList<QPair<QString, int>> t;
        auto group = [&t](const QString& prefix, std::initializer_list<int> widths) {
            // Numbering restarts at 0 for each group: the eight Res widths become Res0 = 200
            // through Res7 = 120, and the six Up widths become Up0 .. Up5, each 100.
            int i = 0;
            for (int w : widths)
                t.append({prefix + QString::number(i++), w});
        };
        group("Res", {200, 70, 40, 40, 70, 55, 70, 120});
        group("Dow", {200, 70, 50, 100, 80, 70, 80});
        group("Up", {100, 100, 100, 100, 100, 100});
        t.append({"OnlPanel", 340});
        group("Onl", {100, 100, 70, 70, 70});
        group("Uof", {150, 60, 50, 50, 80});
        t.append({"FavPanel", 340});
        group("Fav", {100, 100, 70, 70, 70});
        group("FaF", {150, 60, 50, 50, 80});
        return t;
    }();
    return table;
}

} // namespace

WindowLayout WindowLayout::Read(const TIniFile& s) {
    WindowLayout l;
    // Each read falls back to the member's own initial value, so an absent key leaves Width at 630
    // and Height at 470.
    l.Left = s.ReadInteger(kOptions, "LeftPos", l.Left);
    l.Top = s.ReadInteger(kOptions, "TopPos", l.Top);
    l.Width = s.ReadInteger(kOptions, "Width", l.Width);
    l.Height = s.ReadInteger(kOptions, "Height", l.Height);
    l.Maximized = s.ReadBool(kOptions, "Maximized", false);
    for (const auto& [key, def] : ColumnDefaults()) {
        const int w = s.ReadInteger(kColumns, key, def);
        // A negative stored width gives way to the table default, so Res0 stored as -5 reads back
        // as 200; a stored zero is kept as it is.
        l.Columns[key] = w < 0 ? def : w;
    }
    return l;
}

void WindowLayout::Write(TIniFile& s) const {
    s.WriteInteger(kOptions, "LeftPos", Left);
    s.WriteInteger(kOptions, "TopPos", Top);
    s.WriteInteger(kOptions, "Width", Width);
    s.WriteInteger(kOptions, "Height", Height);
    s.WriteBool(kOptions, "Maximized", Maximized);
    for (const auto& [key, def] : ColumnDefaults())
        s.WriteInteger(kColumns, key, Columns.value(key, def));
}

QRect WindowLayout::FitOnScreen(const QRect& wanted, const QRect& available) {
    // An invalid area returns the wanted rectangle unchanged.
    if (!available.isValid()) return wanted;
    // The size is clamped to at least 1 and at most the area's size: with an area of 1024x768 and
    // a wanted 1200x500, the width becomes 1024 and the height stays 500.
    const int width = qBound(1, wanted.width(), available.width());
    const int height = qBound(1, wanted.height(), available.height());
    // QRect::right() is left + width - 1, hence the +1. With area x from 0 to 1023, width 600 and
    // a wanted left of 900, the upper bound is 1024 - 600 = 424, so left becomes 424.
    const int left = qBound(available.left(), wanted.left(), available.right() + 1 - width);
    const int top = qBound(available.top(), wanted.top(), available.bottom() + 1 - height);
    return QRect(left, top, width, height);
}
