#include "gui/TransferDelegates.h"

#include "app/Language.h"
#include "transfer/TcpServer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QToolTip>

namespace {

QStyle* StyleOf(const QStyleOptionViewItem& option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

} // namespace

bool TTransferDelegate::Ended(const QModelIndex& index) {
    return index.isValid() && index.data(TUploadListModel::EndedRole).toBool();
}

QString TTransferDelegate::ShownRate(const QString& text) {
    static const QRegularExpression kRate(QStringLiteral("^(\\d+(?:\\.\\d+)?) kb/s$"));
    const QRegularExpressionMatch m = kRate.match(text);
    return m.hasMatch() ? m.captured(1) + QStringLiteral(" kB/s") : text;
}

QString TTransferDelegate::displayText(const QVariant& value, const QLocale& locale) const {
    return ShownRate(QStyledItemDelegate::displayText(value, locale));
}

void TTransferDelegate::initStyleOption(QStyleOptionViewItem* option,
                                        const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // A style draws an item that is not enabled in the disabled colours of its palette.
    if (Ended(index)) option->state &= ~QStyle::State_Enabled;
}

int TPercentDelegate::PercentOf(const QString& text) {
    QString number = text.trimmed();
    if (!number.endsWith('%')) return -1;
    number.chop(1);
    bool ok = false;
    const int percent = number.trimmed().toInt(&ok);
    return ok ? qBound(0, percent, 100) : -1;
}

void TPercentDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const QString text = index.data().toString().trimmed();
    const int percent = PercentOf(text);
    if (percent < 0) return TTransferDelegate::paint(painter, option, index);
    QStyle* style = StyleOf(option);
    painter->save();
    // A style may draw a bar's frame or glow past the rectangle it is given.
    painter->setClipRect(option.rect, Qt::IntersectClip);

    // The row's background and selection, as the other cells of the row have them.
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);

    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.palette = option.palette;
    bar.fontMetrics = option.fontMetrics;
    bar.direction = option.direction;
    // Qt 6 has no orientation field: without State_Horizontal the bar is drawn upright, its
    // label turned on its side.
    // An ended row's bar is greyed like its text.
    bar.state =
        (item.state & (QStyle::State_Enabled | QStyle::State_Active)) | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = text;
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    painter->restore();
}

QString TPathDelegate::ElidePath(const QString& path, const QFontMetrics& metrics, int width) {
    if (width <= 0) return QString();
    if (metrics.horizontalAdvance(path) <= width) return path;
    // Local paths use the native separator, wire paths the backslash.
    const qsizetype cut = qMax(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(cut + 1);
    const int room = width - metrics.horizontalAdvance(name);
    if (cut >= 0 && room >= metrics.horizontalAdvance(QStringLiteral("\u2026/"))) {
        const QString folder = metrics.elidedText(path.left(cut + 1), Qt::ElideLeft, room);
        if (!folder.isEmpty()) return folder + name;
    }
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

void TPathDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    QStyle* style = StyleOf(option);
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, option.widget);
    // The style keeps this margin on either side of an item's text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    item.text = ElidePath(item.text, item.fontMetrics, textRect.width() - 2 * margin);
    // Should the style measure a pixel differently, its own eliding still keeps the extension.
    item.textElideMode = Qt::ElideMiddle;
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
}

QString TStateDelegate::Translated(const QString& text) {
    static const struct {
        const char* English;
        int Number;
    } kStates[] = {{"Done", 179},
                   {"Aborted", 180},
                   {"Queued...", 181},
                   {"Connecting...", 182},
                   {"Resume Later", 165}};
    for (const auto& state : kStates)
        if (text == QLatin1String(state.English)) return txtOr(state.Number, text);
    // A checked song's verdict carries its numbers into the translated text.
    static const QRegularExpression kDamaged(QStringLiteral("^Done, damaged at (\\d+) %$"));
    static const QRegularExpression kListed(
        QStringLiteral("^Done, (\\d+) kb/s, listed as (\\d+)$"));
    if (const QRegularExpressionMatch m = kDamaged.match(text); m.hasMatch())
        return txtOr(230, QStringLiteral("Done, damaged at %1 %")).arg(m.captured(1));
    if (const QRegularExpressionMatch m = kListed.match(text); m.hasMatch())
        return txtOr(231, QStringLiteral("Done, %1 kb/s, listed as %2"))
            .arg(m.captured(1), m.captured(2));
    return ShownRate(text);
}

QString TStateDelegate::displayText(const QVariant& value, const QLocale& locale) const {
    return Translated(QStyledItemDelegate::displayText(value, locale));
}

TStateDelegate::TStateDelegate(QObject* parent, std::function<QString(int row)> verdictAt)
    : TTransferDelegate(parent), m_verdictAt(std::move(verdictAt)) {}

QString TStateDelegate::Complaint(const QString& verdict) {
    const QStringList words = verdict.split(' ', Qt::SkipEmptyParts);
    bool ok = false;
    if (words.size() == 2 && words[0] == QLatin1String("damaged")) {
        const int percent = words[1].toInt(&ok);
        if (ok) return QStringLiteral("broken frames from %1 %").arg(percent);
    }
    if (words.size() == 3 && words[0] == QLatin1String("bitrate")) {
        bool listedOk = false;
        const int actual = words[1].toInt(&ok);
        const int listed = words[2].toInt(&listedOk);
        if (ok && listedOk) return QStringLiteral("listed %1 kb/s, is %2").arg(listed).arg(actual);
    }
    return QString();
}

QColor TStateDelegate::MarkColour(const QPalette& palette) {
    // Red reads as "something is wrong" on any theme, as long as it stands off the list's base.
    return palette.color(QPalette::Base).lightness() < 128 ? QColor(255, 120, 100)
                                                           : QColor(190, 20, 0);
}

QString TStateDelegate::ComplaintAt(const QModelIndex& index) const {
    if (!m_verdictAt || !index.isValid()) return QString();
    return Complaint(m_verdictAt(index.row()));
}

void TStateDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    TTransferDelegate::initStyleOption(option, index);
    if (ComplaintAt(index).isEmpty()) return;
    // The text of a selected row keeps the selection's colour, so that it stays readable; the
    // icon marks it all the same.
    option->palette.setColor(QPalette::Text, MarkColour(option->palette));
    QStyle* style = option->widget ? option->widget->style() : QApplication::style();
    const int side = style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, option->widget);
    option->icon = style->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, option->widget);
    option->decorationSize = QSize(side, side);
    option->features |= QStyleOptionViewItem::HasDecoration;
}

bool TStateDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event && view && event->type() == QEvent::ToolTip) {
        const QString complaint = ComplaintAt(index);
        if (!complaint.isEmpty()) {
            QToolTip::showText(event->globalPos(), complaint, view->viewport(),
                               view->visualRect(index));
            return true;
        }
    }
    return TTransferDelegate::helpEvent(event, view, option, index);
}
