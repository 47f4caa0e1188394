#include "gui/FittingTabs.h"

#include <QProxyStyle>
#include <QResizeEvent>
#include <QTabBar>

namespace {

// The style of one tab bar: its tabs' padding, which both their size and where their text is
// drawn come from, shrinks as far as needed for all of them to fit the bar's holder, down to
// half the style's own.
class TTabPaddingStyle : public QProxyStyle {
public:
    explicit TTabPaddingStyle(QTabBar* bar) : m_bar(bar) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        const int own = QProxyStyle::pixelMetric(metric, option, widget);
        if (metric != PM_TabBarTabHSpace || widget != m_bar || !m_bar->parentWidget()) return own;
        const int count = m_bar->count();
        if (count == 0) return own;
        // A tab is its text, the padding and a pixel of border.
        int natural = 0;
        for (int i = 0; i < count; ++i)
            natural += m_bar->fontMetrics().horizontalAdvance(
                           QString(m_bar->tabText(i)).remove(QLatin1Char('&'))) +
                       own + 1;
        const int excess = natural - m_bar->parentWidget()->width();
        if (excess <= 0) return own;
        return qMax(own / 2, own - (excess + count - 1) / count);
    }

private:
    QTabBar* m_bar;
};

} // namespace

TFittingTabWidget::TFittingTabWidget(QWidget* parent) : QTabWidget(parent) {
    // Owned here, so that it outlives the bar that uses it.
    auto* style = new TTabPaddingStyle(tabBar());
    style->setParent(this);
    tabBar()->setStyle(style);
}

void TFittingTabWidget::resizeEvent(QResizeEvent* event) {
    // The bar keeps the tab sizes it laid out last; a new width asks for them again.
    if (event->size().width() != event->oldSize().width())
        tabBar()->setIconSize(tabBar()->iconSize());
    QTabWidget::resizeEvent(event);
}
