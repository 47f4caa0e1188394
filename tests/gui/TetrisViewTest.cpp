/*
 * Checks the Tetris page: the glass, the preview and the score displays as painted into a grabbed
 * image, button states that follow the game, the page's own timer driving the figure, keys that
 * reach the game only while the page is shown, and pausing while its tab is hidden. Kinds supplies
 * a fixed sequence of figure kinds, so positions and colours are predictable.
 */
#include "gui/TetrisView.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLCDNumber>
#include <QLabel>
#include <QTabWidget>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Returns the kinds in order and 0 after that, so {1, 6} yields 1, 6, 0, 0 and so on. The counter
// sits in a shared_ptr, so copies of the generator share one position.
TTetris::KindGenerator Kinds(std::vector<int> kinds) {
    auto next = std::make_shared<size_t>(0);
    return
        [kinds = std::move(kinds), next]() { return *next < kinds.size() ? kinds[(*next)++] : 0; };
}

// The centre pixel is sampled so the lighter and darker bevel edges do not affect the colour
// check.
QColor Centre(const QImage& image, const QRect& cell) {
    return image.pixelColor(cell.center());
}

// Returns whether the view handled the key.
bool SendKey(TTetrisView& view, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    return view.HandleKey(&event);
}

} // namespace

TEST(TetrisViewTest, PaintsTheGlassThePreviewAndTheDisplays) {
    // The first figure is kind 1 and the next, shown in the preview, is kind 6.
    TTetrisView view(nullptr, Kinds({1, 6, 3, 4}));
    view.show();
    view.Game().Start();
    view.Game().Tick();
    view.Game().Tick();
    // The wait lets the view be shown before it is grabbed.
    ASSERT_TRUE(WaitUntil([&] { return view.isVisible(); }));

    const QImage image = view.grab().toImage();
    // Kind 1 ("###." over "#...") one row down: rows 2-3 from column 6, in blue (colour 2).
    for (auto [row, column] : {std::pair{2, 6}, {2, 7}, {2, 8}, {3, 6}})
        EXPECT_EQ(Centre(image, view.GlassCellRect(row, column)), QColor(0, 0, 191))
            << row << "," << column;
    // Cells next to the figure and cells far from it stay black.
    for (auto [row, column] : {std::pair{1, 6}, {3, 7}, {23, 1}, {12, 10}})
        EXPECT_EQ(Centre(image, view.GlassCellRect(row, column)), QColor(0, 0, 0))
            << row << "," << column;
    // A block has a bevel: its top-left edge is lighter and its bottom-right edge darker.
    const QRect block = view.GlassCellRect(2, 7);
    EXPECT_GT(image.pixelColor(block.topLeft()).lightness(), QColor(0, 0, 191).lightness());
    EXPECT_LT(image.pixelColor(block.bottomRight()).lightness(), QColor(0, 0, 191).lightness());
    // The preview shows the square (kind 6) in colour 7.
    for (int column = 1; column <= 2; ++column)
        for (int row = 1; row <= 2; ++row)
            EXPECT_EQ(Centre(image, view.PreviewCellRect(row, column)), QColor(0, 191, 191));
    // Column 3 lies outside the two-by-two square, so it stays black.
    EXPECT_EQ(Centre(image, view.PreviewCellRect(1, 3)), QColor(0, 0, 0));

    // The score display follows the game one tick behind, as the displays do.
    view.Game().KeyDown(TTetrisKey::Space);
    view.Game().Tick();
    view.Game().Tick();
    auto displays = view.findChildren<QLCDNumber*>();
    ASSERT_EQ(displays.size(), 2);
    EXPECT_EQ(displays[0]->intValue(), 1);
    EXPECT_EQ(displays[1]->intValue(), 35);

    if (const QByteArray dir = qgetenv("QUAVER_SCREENSHOT_DIR"); !dir.isEmpty()) {
        view.Game().KeyDown(TTetrisKey::Left);
        view.Game().KeyDown(TTetrisKey::Up);
        view.Game().Tick();
        view.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath("tetris.png"));
    }
}

TEST(TetrisViewTest, ButtonsFollowTheGameAndTheTimerDrivesIt) {
    TTetrisView view(nullptr, Kinds({6, 6}));
    view.show();
    auto enabled = [&](TTetrisButton b) { return view.Button(b)->isEnabled(); };
    EXPECT_TRUE(enabled(TTetrisButton::Start));
    EXPECT_FALSE(enabled(TTetrisButton::Pause));
    EXPECT_FALSE(enabled(TTetrisButton::MoveLeft));
    // All seven button values, 0 to 6, are checked.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(view.Button(TTetrisButton(i))->focusPolicy(), Qt::NoFocus);

    view.Button(TTetrisButton::Start)->click();
    EXPECT_FALSE(enabled(TTetrisButton::Start));
    EXPECT_TRUE(enabled(TTetrisButton::Pause));
    EXPECT_TRUE(enabled(TTetrisButton::Put));
    // The page's own timer brings the first figure and moves it down.
    ASSERT_TRUE(WaitUntil([&] { return view.Game().FigureY() >= 1; }, 5000));

    view.Button(TTetrisButton::MoveLeft)->click();
    // One step left from the starting column 5 gives 4.
    EXPECT_EQ(view.Game().FigureX(), 4);
    view.Button(TTetrisButton::Pause)->click();
    EXPECT_FALSE(enabled(TTetrisButton::MoveLeft));
    EXPECT_FALSE(enabled(TTetrisButton::Reset));
    const int y = view.Game().FigureY();
    // With the game paused, 800 ms of event processing must leave the row unchanged.
    SpinFor(800);
    EXPECT_EQ(view.Game().FigureY(), y);
}

TEST(TetrisViewTest, KeysReachTheGameOnlyWhileItsPageIsShown) {
    // The main window's Games tab holds a tab widget whose "Tetris" page is the game.
    QTabWidget mainTabs;
    auto* search = new QLabel("Search");
    auto* gamesTabs = new QTabWidget;
    auto* otherGame = new QLabel("Other");
    // The tabs take ownership of the widgets added to them, so none is deleted here.
    auto* view = new TTetrisView(nullptr, Kinds({6}));
    gamesTabs->addTab(otherGame, "Other");
    gamesTabs->addTab(view, "Tetris");
    mainTabs.addTab(search, "Search");
    mainTabs.addTab(gamesTabs, "Games");
    mainTabs.show();
    view->Game().Start();
    view->Game().Tick();
    ASSERT_EQ(view->Game().FigureX(), 5);

    struct Case {
        int mainPage, gamesPage;
        bool reaches;
    };
    // The key reaches the game only when the Games tab (1) and the Tetris page (1) are both
    // current.
    const Case cases[] = {{0, 1, false}, {1, 0, false}, {1, 1, true}, {0, 0, false}};
    int expectedX = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mainPage << "/" << c.gamesPage);
        mainTabs.setCurrentIndex(c.mainPage);
        gamesTabs->setCurrentIndex(c.gamesPage);
        EXPECT_EQ(SendKey(*view, Qt::Key_Left), c.reaches);
        // Each key that reaches the game moves the figure one column left, from 5 to 4.
        if (c.reaches) --expectedX;
        EXPECT_EQ(view->Game().FigureX(), expectedX);
    }

    mainTabs.setCurrentIndex(1);
    gamesTabs->setCurrentIndex(1);
    // A key the game does not use is reported as unhandled.
    EXPECT_FALSE(SendKey(*view, Qt::Key_A));
    EXPECT_TRUE(SendKey(*view, Qt::Key_Space));
    // Space drops the square to row 21, and the score becomes 5.
    EXPECT_EQ(view->Game().FigureY(), 21);
    EXPECT_EQ(view->Game().Score(), 5);
}

TEST(TetrisViewTest, TheGamePausesWhileItsTabIsHiddenAndGoesOnWhenShownAgain) {
    QTabWidget tabs;
    auto* view = new TTetrisView(nullptr, Kinds({1, 6, 3, 4, 2, 5}));
    tabs.addTab(view, "Tetris");
    tabs.addTab(new QWidget, "Other");
    tabs.show();
    ASSERT_TRUE(WaitUntil([&] { return view->isVisible(); }));
    TTetris& game = view->Game();
    game.Start();
    ASSERT_TRUE(game.TimerRunning());

    tabs.setCurrentIndex(1);
    EXPECT_FALSE(game.TimerRunning());
    const int row = game.FigureY();
    game.Tick(); // a tick that comes meanwhile moves nothing
    EXPECT_EQ(game.FigureY(), row);
    tabs.setCurrentIndex(0);
    EXPECT_TRUE(game.TimerRunning());

    // Paused by the person, it stays paused across the tab change.
    game.Pause();
    tabs.setCurrentIndex(1);
    tabs.setCurrentIndex(0);
    EXPECT_FALSE(game.TimerRunning());
    // The Pause button stays enabled so the person can resume the game.
    EXPECT_TRUE(game.ButtonEnabled(TTetrisButton::Pause));
}
