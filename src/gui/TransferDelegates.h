#pragma once
// How the transfer lists draw their cells: the "%" cell as a horizontal bar with its percentage
// inside, a file path that keeps the file name readable in a narrow column, and the state cell
// with the mark of a song whose check found it damaged.
#include <QStyledItemDelegate>

#include <functional>

// Any cell of a transfer list: a row whose transfer has ended (an upload sent, stopped or
// refused) is drawn greyed, in the palette's disabled colours, so that the running ones stand
// out.
class TTransferDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Whether the model says the row of index has ended.
    static bool Ended(const QModelIndex& index);
    // A transfer rate as a person reads it: the lists and the console keep "12.34 kb/s", which
    // counts kilobytes, so it is shown as "12.34 kB/s". Any other text is returned as it is.
    static QString ShownRate(const QString& text);
    QString displayText(const QVariant& value, const QLocale& locale) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// Paints a "NN %" cell as a progress bar, clipped to the cell. Cells that are not a percentage
// are drawn as text.
class TPercentDelegate : public TTransferDelegate {
    Q_OBJECT
public:
    using TTransferDelegate::TTransferDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The percentage a cell text shows, clamped to 0..100; -1 when it is not one.
    static int PercentOf(const QString& text);
};

// Shows the state words of a download's "Transfer Rate" cell ("Done", "Queued..." ...) in the
// current language; the model and the console keep the English words, rates are shown in kB/s.
// A row whose song the check found damaged, or not at the bit rate it was listed with, has its
// state in a warning colour with a warning icon, and a tool tip that says where and what.
class TStateDelegate : public TTransferDelegate {
    Q_OBJECT
public:
    // verdictAt: the check's word for a row of the view ("ok", "damaged 63", "bitrate 128 320",
    // "unchecked", empty before a verdict); none for a list without checks.
    explicit TStateDelegate(QObject* parent = nullptr,
                            std::function<QString(int row)> verdictAt = {});
    QString displayText(const QVariant& value, const QLocale& locale) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The translated text of a state word, the text itself for anything else.
    static QString Translated(const QString& text);
    // What a check's word finds wrong, for a person: "broken frames from 63 %", "listed 320
    // kb/s, is 128". Empty for a sound song, one the check could not judge, and anything else.
    static QString Complaint(const QString& verdict);
    // The colour of a marked row's state on a list with this palette: dark on a light list,
    // light on a dark one.
    static QColor MarkColour(const QPalette& palette);
    // The complaint about the song of a row of the view (its tool tip), empty when none.
    QString ComplaintAt(const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    std::function<QString(int row)> m_verdictAt;
};

// Paints a local or remote path with the folder part elided first, so that the file name stays
// visible as long as it fits.
class TPathDelegate : public TTransferDelegate {
    Q_OBJECT
public:
    using TTransferDelegate::TTransferDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The text shown for path in width pixels: the whole path when it fits, else "…" and the end
    // of the folder before the name, else the name elided in its middle.
    static QString ElidePath(const QString& path, const QFontMetrics& metrics, int width);
};
