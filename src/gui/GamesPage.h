#pragma once
// The "Games" tab with its "Tetris" page: the glass, the preview, the buttons, level and score.
#include <QWidget>

class QLCDNumber;
class QLabel;
class QPushButton;
class QTabWidget;

class TGamesPage : public QWidget {
    Q_OBJECT
public:
    explicit TGamesPage(QWidget* parent = nullptr);

    // The glass is ten cells wide and twenty-three high, cells 14 pixels apart.
    static constexpr int CellSize = 14;

    QTabWidget* PageControlGames;
    QWidget* TetrisPanel;
    QWidget* PaintBox1;        // the glass
    QWidget* PaintBox2;        // the next figure
    QPushButton* SpeedButton1; // move left
    QPushButton* SpeedButton2; // rotate
    QPushButton* SpeedButton3; // move right
    QPushButton* SpeedButton4; // put
    QPushButton* SpeedButton5; // start
    QPushButton* SpeedButton6; // pause
    QPushButton* SpeedButton7; // reset
    QLCDNumber* LevelDisplay;
    QLCDNumber* ScoreDisplay;
};
