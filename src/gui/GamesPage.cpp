/*
 * Builds the Games tab as a tab widget holding one page, a TTetrisView captioned "Tetris", which
 * fills the whole page.
 */
#include "gui/GamesPage.h"

#include "gui/TetrisView.h"

#include <QTabWidget>
#include <QVBoxLayout>

TGamesPage::TGamesPage(QWidget* parent) : QWidget(parent) {
    PageControlGames = new QTabWidget(this);
    PageControlGames->setObjectName("PageControlGames");
    TetrisPanel = new TTetrisView(PageControlGames);
    TetrisPanel->setObjectName("TetrisPanel");
    PageControlGames->addTab(TetrisPanel, "Tetris");
    auto* page = new QVBoxLayout(this);
    page->addWidget(PageControlGames);
}
