#include "gui/GamesPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLCDNumber>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

QWidget* BlackBox(QWidget* parent, const char* name, int width, int height) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    box->setFixedSize(width, height);
    box->setAutoFillBackground(true);
    QPalette p = box->palette();
    p.setColor(QPalette::Window, Qt::black);
    box->setPalette(p);
    return box;
}

QPushButton* GameButton(QWidget* parent, const char* name, const QString& caption,
                        const QString& hint) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setFocusPolicy(Qt::NoFocus); // the keys belong to the game
    return b;
}

} // namespace

TGamesPage::TGamesPage(QWidget* parent) : QWidget(parent) {
    PageControlGames = new QTabWidget(this);
    PageControlGames->setObjectName("PageControlGames");
    TetrisPanel = new QWidget(PageControlGames);
    TetrisPanel->setObjectName("TetrisPanel");
    PageControlGames->addTab(TetrisPanel, "Tetris");

    PaintBox1 = BlackBox(TetrisPanel, "PaintBox1", 10 * CellSize, 23 * CellSize);
    PaintBox2 = BlackBox(TetrisPanel, "PaintBox2", 4 * CellSize, 2 * CellSize);
    SpeedButton1 = GameButton(TetrisPanel, "SpeedButton1", "<", "Move left");
    SpeedButton2 = GameButton(TetrisPanel, "SpeedButton2", "Rotate", "Rotate");
    SpeedButton3 = GameButton(TetrisPanel, "SpeedButton3", ">", "Move right");
    SpeedButton4 = GameButton(TetrisPanel, "SpeedButton4", "Put", "Put");
    SpeedButton5 = GameButton(TetrisPanel, "SpeedButton5", "&Start", "Start game");
    SpeedButton6 = GameButton(TetrisPanel, "SpeedButton6", "&Pause", "Pause game");
    SpeedButton7 = GameButton(TetrisPanel, "SpeedButton7", "&Reset", "Reset game");
    // Only Start works before the first game.
    for (QPushButton* b :
         {SpeedButton1, SpeedButton2, SpeedButton3, SpeedButton4, SpeedButton6, SpeedButton7})
        b->setEnabled(false);
    LevelDisplay = new QLCDNumber(3, TetrisPanel);
    LevelDisplay->setObjectName("LevelDisplay");
    ScoreDisplay = new QLCDNumber(6, TetrisPanel);
    ScoreDisplay->setObjectName("ScoreDisplay");

    auto* moves = new QGridLayout;
    moves->addWidget(SpeedButton2, 0, 0, 1, 3);
    moves->addWidget(SpeedButton1, 1, 0);
    moves->addWidget(SpeedButton4, 1, 1);
    moves->addWidget(SpeedButton3, 1, 2);
    auto* side = new QVBoxLayout;
    side->addWidget(PaintBox2);
    side->addWidget(new QLabel("Level", TetrisPanel));
    side->addWidget(LevelDisplay);
    side->addWidget(new QLabel("Score", TetrisPanel));
    side->addWidget(ScoreDisplay);
    side->addLayout(moves);
    side->addWidget(SpeedButton5);
    side->addWidget(SpeedButton6);
    side->addWidget(SpeedButton7);
    side->addStretch(1);
    auto* panel = new QHBoxLayout(TetrisPanel);
    panel->addWidget(PaintBox1, 0, Qt::AlignTop);
    panel->addLayout(side);
    panel->addStretch(1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(PageControlGames);
}
