#include "gui/FittingTabs.h"

#include <QResizeEvent>

namespace {

// What a tab keeps around its text however tight the bar is.
constexpr int kLeastPadding = 10;

} // namespace

QSize TFittingTabBar::tabSizeHint(int index) const {
    QSize hint = QTabBar::tabSizeHint(index);
    const QWidget* holder = parentWidget();
    if (!holder) return hint;
    int total = 0;
    int spare = 0; // padding beyond the least, over all tabs
    for (int i = 0; i < count(); ++i) {
        const int width = QTabBar::tabSizeHint(i).width();
        total += width;
        spare += qMax(0, width - fontMetrics().horizontalAdvance(tabText(i)) - kLeastPadding);
    }
    const int excess = total - holder->width();
    if (excess <= 0 || spare <= 0) return hint;
    // Each tab gives in proportion to the padding it has; rounded up so that the sum suffices.
    const int own =
        qMax(0, hint.width() - fontMetrics().horizontalAdvance(tabText(index)) - kLeastPadding);
    hint.setWidth(hint.width() - qMin(own, (qMin(excess, spare) * own + spare - 1) / spare));
    return hint;
}

TFittingTabWidget::TFittingTabWidget(QWidget* parent)
    : QTabWidget(parent), m_bar(new TFittingTabBar(this)) {
    setTabBar(m_bar);
}

void TFittingTabWidget::resizeEvent(QResizeEvent* event) {
    // The bar keeps the tab sizes it laid out last; a new width asks for them again.
    if (event->size().width() != event->oldSize().width()) m_bar->setIconSize(m_bar->iconSize());
    QTabWidget::resizeEvent(event);
}
