#pragma once
// How the transfer lists draw two of their cells: the "%" cell as a horizontal bar with its
// percentage inside, and a file path that keeps the file name readable in a narrow column.
#include <QStyledItemDelegate>

// Paints a "NN %" cell as a progress bar, clipped to the cell. Cells that are not a percentage
// are drawn as text.
class TPercentDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The percentage a cell text shows, clamped to 0..100; -1 when it is not one.
    static int PercentOf(const QString& text);
};

// Shows the state words of a download's "Transfer Rate" cell ("Done", "Queued..." ...) in the
// current language; the model and the console keep the English words, rates pass unchanged.
class TStateDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override;

    // The translated text of a state word, the text itself for anything else.
    static QString Translated(const QString& text);
};

// Paints a local or remote path with the folder part elided first, so that the file name stays
// visible as long as it fits.
class TPathDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The text shown for path in width pixels: the whole path when it fits, else "…" and the end
    // of the folder before the name, else the name elided in its middle.
    static QString ElidePath(const QString& path, const QFontMetrics& metrics, int width);
};
