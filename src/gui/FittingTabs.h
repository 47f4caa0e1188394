#pragma once
// A tab widget whose tabs give up some of their padding before the bar would need scroll arrows:
// at the window's default width every page's tab stays in sight (a counted "Wishlist (1)" and
// the longer German captions included). With room to spare the tabs look as the style draws them.
#include <QTabWidget>

class QTabBar;

class TFittingTabWidget : public QTabWidget {
    Q_OBJECT
public:
    explicit TFittingTabWidget(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
};
