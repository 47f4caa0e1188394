#pragma once
// The "Games" tab: one page per game; today the falling-blocks game on its "Tetris" page.
#include <QWidget>

class QTabWidget;
class TTetrisView;

class TGamesPage : public QWidget {
    Q_OBJECT
public:
    explicit TGamesPage(QWidget* parent = nullptr);

    QTabWidget* PageControlGames;
    TTetrisView* TetrisPanel;
};
