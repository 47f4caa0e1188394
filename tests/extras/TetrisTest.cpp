/*
 * Drives the falling-block game TTetris by hand. The tests feed it a fixed sequence of figure
 * kinds through a generator, call Tick in place of its timer, and press keys and buttons directly.
 * They then read the glass cell by cell, where the falling figure is drawn alongside the fixed
 * blocks. Start arms the game, but only the following Tick brings in the first figure, which is
 * why most tests spawn with Start followed by Tick. The score and level displays lag the game's
 * own values by one tick, and several tests check that lag.
 */
#include "extras/Tetris.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hands out the given kinds in order, then kind 0 for ever.
TTetris::KindGenerator Kinds(std::vector<int> kinds) {
    // The lambda is not mutable, so the position lives behind a shared pointer, which the call can
    // advance. Any copy of the generator also continues from the same place.
    auto next = std::make_shared<size_t>(0);
    return
        [kinds = std::move(kinds), next]() { return *next < kinds.size() ? kinds[(*next)++] : 0; };
}

// One glass row as text: '.' for an empty cell, else the colour number.
std::string Row(const TTetris& t, int row) {
    std::string s;
    for (int c = 1; c <= TTetris::Columns; ++c) {
        const int v = t.Cell(row, c);
        // Each colour shows as a single digit, so kind 6, with colour 7, appears as '7'.
        s += v ? char('0' + v) : '.';
    }
    return s;
}

int FilledCells(const TTetris& t) {
    // Counts the falling figure's cells as well as the fixed blocks, so a freshly spawned figure
    // on an empty glass gives 4.
    int n = 0;
    for (int r = 1; r <= TTetris::Rows; ++r)
        for (int c = 1; c <= TTetris::Columns; ++c)
            n += t.Cell(r, c) != 0;
    return n;
}

// The figure's box as rows of '#' and '.', trailing empty rows and columns cut off.
std::vector<std::string> FigureShape(const TTetris& t) {
    std::vector<std::string> rows;
    // The width is found first over all four rows, so every row is cut to the same width. Rows
    // without any '#' are then dropped.
    int width = 0;
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c)
            if (t.FigureCell(r, c)) width = std::max(width, c);
    for (int r = 1; r <= 4; ++r) {
        std::string s;
        for (int c = 1; c <= width; ++c)
            s += t.FigureCell(r, c) ? '#' : '.';
        if (s.find('#') != std::string::npos) rows.push_back(s);
    }
    return rows;
}

// Started, with the first figure in the glass.
void StartAndSpawn(TTetris& t) {
    t.Start();
    // Start alone leaves the glass empty, and this first Tick spawns the figure.
    t.Tick();
}

// Ticks until the falling figure has landed; returns the ticks taken.
int TickUntilLanded(TTetris& t) {
    int ticks = 0;
    // The cap of 100 ticks ends the loop even if a figure never lands.
    while (t.FigureInPlay() && ticks < 100) {
        t.Tick();
        ++ticks;
    }
    return ticks;
}

} // namespace

TEST(TetrisTest, BeforeTheFirstGameOnlyStartIsEnabledAndNothingMoves) {
    TTetris t(Kinds({4}));
    EXPECT_TRUE(t.ButtonEnabled(TTetrisButton::Start));
    for (auto b : {TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                   TTetrisButton::Put, TTetrisButton::Pause, TTetrisButton::Reset})
        EXPECT_FALSE(t.ButtonEnabled(b)) << int(b);
    EXPECT_EQ(t.Level(), 1);
    EXPECT_EQ(t.Score(), 0);
    EXPECT_EQ(t.ShownLevel(), 1);
    EXPECT_EQ(t.ShownScore(), 0);
    // Before the first game the interval reads 550, while the later tests see 610 for a level-one
    // game.
    EXPECT_EQ(t.Interval(), 550);
    EXPECT_FALSE(t.TimerRunning());
    EXPECT_EQ(t.NextType(), 4);
    // The preview's colour is its kind plus one, here 4 + 1.
    EXPECT_EQ(t.NextColor(), 5);

    // Before Start, ticks, keys, Drop and Reset change nothing: the glass stays empty, the score
    // stays at 0 and the timer stays off.
    t.Tick();
    EXPECT_FALSE(t.KeyDown(TTetrisKey::Left));
    t.Drop();
    t.Reset();
    EXPECT_EQ(FilledCells(t), 0);
    EXPECT_EQ(t.Score(), 0);
    EXPECT_FALSE(t.TimerRunning());
}

TEST(TetrisTest, FirstFigureOfEachKindStartsWithItsBoxAtColumnsSixToNine) {
    struct Case {
        int kind;
        const char* row1;
        const char* row2;
    };
    const Case cases[] = {
        {0, "......1...", ".....111.."}, {1, ".....222..", ".....2...."},
        {2, ".....333..", ".......3.."}, {3, ".....44...", "......44.."},
        {4, "......55..", ".....55..."}, {5, ".....6666.", ".........."},
        {6, ".....77...", ".....77..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The second kind differs from the first so the preview visibly moves on. For example,
        // kind 5 is followed by (5 + 3) % 7 = 1.
        TTetris t(Kinds({c.kind, (c.kind + 3) % 7}));
        StartAndSpawn(t);
        EXPECT_EQ(t.FigureType(), c.kind);
        EXPECT_EQ(t.FigureColor(), c.kind + 1);
        // The box starts at X 5 and Y 0, so box cell (r, c) lands on glass row Y + r and glass
        // column X + c. This puts box columns 1 to 4 at glass columns 6 to 9.
        EXPECT_EQ(t.FigureX(), 5);
        EXPECT_EQ(t.FigureY(), 0);
        EXPECT_EQ(t.Orientation(), 3);
        EXPECT_EQ(Row(t, 1), c.row1);
        EXPECT_EQ(Row(t, 2), c.row2);
        EXPECT_EQ(FilledCells(t), 4);
        EXPECT_TRUE(t.FigureInPlay());
        // The preview has moved on to the next figure.
        EXPECT_EQ(t.NextType(), (c.kind + 3) % 7);
        EXPECT_EQ(t.NextColor(), (c.kind + 3) % 7 + 1);
    }
}

TEST(TetrisTest, EachRotationTurnsAQuarterCounterClockwiseAndFourComeBack) {
    struct Case {
        int kind;
        std::vector<std::string> turned; // after one press
    };
    const Case cases[] = {
        {0, {".#", "##", ".#"}}, {1, {"#.", "#.", "##"}}, {2, {"##", "#.", "#."}},
        {3, {".#", "##", "#."}}, {4, {"#.", "##", ".#"}}, {5, {"#", "#", "#", "#"}},
        {6, {"##", "##"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TTetris t(Kinds({c.kind}));
        StartAndSpawn(t);
        // After one row down, even the upright bar has rows to turn into.
        t.Tick(); // one row down, so every turn has room
        const auto base = FigureShape(t);
        t.Rotate();
        // Every kind spawns in orientation 3. One press takes it to 2, and four presses bring both
        // the orientation and the shape back.
        EXPECT_EQ(t.Orientation(), 2);
        EXPECT_EQ(FigureShape(t), c.turned);
        EXPECT_EQ(FilledCells(t), 4);
        t.Rotate();
        t.Rotate();
        t.Rotate();
        EXPECT_EQ(t.Orientation(), 3);
        EXPECT_EQ(FigureShape(t), base);
    }
}

TEST(TetrisTest, HorizontalBarTurnedAtTheRightWallIsPulledLeft) {
    TTetris t(Kinds({5}));
    StartAndSpawn(t);
    t.Rotate(); // upright
    EXPECT_EQ(t.FigureX(), 5);
    for (int i = 0; i < 10; ++i)
        t.KeyDown(TTetrisKey::Right);
    // The upright bar sits in box column 1, so it stops with X at 9, which is glass column 10.
    EXPECT_EQ(t.FigureX(), 9);
    for (int r = 1; r <= 4; ++r)
        EXPECT_EQ(Row(t, r), ".........6") << r;

    t.Rotate(); // flat again, against the wall
    // A flat bar needs four columns, and from X 9 it would pass column 10. The figure is pulled
    // left to X 6, so the bar fills columns 7 to 10.
    EXPECT_EQ(t.FigureX(), 6);
    EXPECT_EQ(Row(t, 1), "......6666");
    EXPECT_EQ(FilledCells(t), 4);
}

TEST(TetrisTest, MovesStopAtTheWallsAndAtBlocksAndTheFigureStaysInSight) {
    struct Case {
        const char* name;
        int blockRow, blockColumn; // 0 = no block
        TTetrisKey key;
        int presses;
        int expectedX;
    };
    // Kind 6 (a 2x2 square) starts at columns 6-7, rows 1-2.
    const Case cases[] = {
        {"left wall", 0, 0, TTetrisKey::Left, 9, 0},
        {"right wall", 0, 0, TTetrisKey::Right, 9, 8},
        {"block on the left", 2, 3, TTetrisKey::Left, 9, 3},
        {"block on the right", 1, 9, TTetrisKey::Right, 9, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTetris t(Kinds({6}));
        // The block is placed before Start so it is already in the glass when the square spawns.
        if (c.blockRow) t.SetCell(c.blockRow, c.blockColumn, 1);
        StartAndSpawn(t);
        for (int i = 0; i < c.presses; ++i)
            t.KeyDown(c.key);
        EXPECT_EQ(t.FigureX(), c.expectedX);
        // Checking row 1 at X + 1 and row 2 at X + 2 confirms that both columns of the square are
        // still drawn where X says. For example, a block at column 3 stops the square at X 3,
        // which covers columns 4 and 5.
        EXPECT_EQ(t.Cell(1, c.expectedX + 1), 7);
        EXPECT_EQ(t.Cell(2, c.expectedX + 2), 7);
        EXPECT_EQ(FilledCells(t), c.blockRow ? 5 : 4);
    }
}

TEST(TetrisTest, LandingAndDroppingScore) {
    struct Case {
        int kind;
        bool drop;
        int expected;
    };
    // A landing scores by kind: 10 for kind 0, 30 for kinds 1 and 2, 25 for kinds 3 and 4, 15 for
    // kind 5 and 20 for kind 6. A drop adds 5 straight away, so a dropped kind 1 gives 30 + 5 =
    // 35.
    const Case cases[] = {
        {0, false, 10}, {1, false, 30}, {2, false, 30}, {3, false, 25}, {4, false, 25},
        {5, false, 15}, {6, false, 20}, {1, true, 35},  {5, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << (c.drop ? " dropped" : " landed"));
        TTetris t(Kinds({c.kind}));
        StartAndSpawn(t);
        if (c.drop) {
            t.KeyDown(TTetrisKey::Space);
            EXPECT_EQ(t.Score(), 5);
            // Down at the bottom and still shown until the next tick lands it.
            EXPECT_EQ(t.FigureY() + int(FigureShape(t).size()), TTetris::Rows);
            EXPECT_EQ(FilledCells(t), 4);
            EXPECT_TRUE(t.FigureInPlay());
            t.Tick();
            EXPECT_FALSE(t.FigureInPlay());
        } else {
            // A figure of height h falls from Y 0 to Y 23 - h and then needs one more tick to
            // land. For example, the square has height 2, so it takes 21 moves plus 1 landing
            // tick, which is 22 ticks.
            EXPECT_EQ(TickUntilLanded(t), TTetris::Rows - int(FigureShape(t).size()) + 1);
        }
        EXPECT_EQ(t.Score(), c.expected);
        EXPECT_EQ(FilledCells(t), 4);
        EXPECT_NE(Row(t, 23), "..........");
        // The displays catch up on the next tick.
        EXPECT_EQ(t.ShownScore(), c.drop ? 5 : 0);
        t.Tick();
        EXPECT_EQ(t.ShownScore(), c.expected);
    }
}

TEST(TetrisTest, LevelRisesAboveEachThreshold) {
    struct Case {
        int score, level, expectedLevel, expectedInterval;
    };
    // The level rises past scores of 300, 700, 1300, 2000, 3000 and 5000, and never above 7. The
    // interval is 710 minus 100 per level, so level 1 gives 610 and level 7 gives 10. Each case
    // moves at most one level above the level passed in.
    const Case cases[] = {
        {0, 1, 1, 610},    {300, 1, 1, 610},  {301, 1, 2, 510},  {700, 2, 2, 510},
        {701, 2, 3, 410},  {1300, 3, 3, 410}, {1301, 3, 4, 310}, {2001, 4, 5, 210},
        {3001, 5, 6, 110}, {5000, 6, 6, 110}, {5001, 6, 7, 10},  {99999, 7, 7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score);
        const int level = TTetris::LevelForScore(c.score, c.level);
        EXPECT_EQ(level, c.expectedLevel);
        EXPECT_EQ(TTetris::IntervalForLevel(level), c.expectedInterval);
    }
}

TEST(TetrisTest, PlayingPastThreeHundredPointsReachesLevelTwoAndSpeedsUp) {
    TTetris t(Kinds(std::vector<int>(20, 1)));
    QSignalSpy timerChanges(&t, &TTetris::TimerChanged);
    t.Start();
    // Each kind-1 figure dropped is worth 35: eight make 280, the ninth 315.
    for (int figure = 1; figure <= 9; ++figure) {
        t.Tick(); // new figure
        ASSERT_TRUE(t.FigureInPlay());
        t.KeyDown(TTetrisKey::Space);
        t.Tick(); // lands
        ASSERT_FALSE(t.FigureInPlay());
        EXPECT_EQ(t.Score(), 35 * figure);
        EXPECT_EQ(t.Level(), figure < 9 ? 1 : 2);
        EXPECT_EQ(t.Interval(), figure < 9 ? 610 : 510);
    }
    EXPECT_TRUE(t.TimerRunning());
    // The timer signal fires at least twice, once when the game starts and once when level two
    // shortens the interval.
    EXPECT_GE(timerChanges.count(), 2);
    t.Tick();
    EXPECT_EQ(t.ShownLevel(), 2);
    EXPECT_EQ(t.ShownScore(), 315);
}

TEST(TetrisTest, AFullRowVanishesWithoutPointsAndTheRowsAboveMoveDown) {
    // Two flat bars and a square fill the bottom row.
    TTetris t(Kinds({5, 5, 6, 0}));
    t.Start();
    t.Tick();
    // The first bar moves from X 5 to X 0 and fills columns 1 to 4. The second bar moves one step
    // left, to columns 5 to 8, and the square moves right to columns 9 and 10.
    for (int i = 0; i < 5; ++i)
        t.KeyDown(TTetrisKey::Left);
    t.KeyDown(TTetrisKey::Space);
    t.Tick();
    t.Tick();
    t.KeyDown(TTetrisKey::Left);
    t.KeyDown(TTetrisKey::Space);
    t.Tick();
    t.Tick();
    for (int i = 0; i < 5; ++i)
        t.KeyDown(TTetrisKey::Right);
    t.KeyDown(TTetrisKey::Space);
    t.Tick();
    EXPECT_EQ(Row(t, 23), "6666666677");
    EXPECT_EQ(Row(t, 22), "........77");
    const int score = t.Score();
    // Each dropped bar scores 15 + 5 and the dropped square scores 20 + 5.
    EXPECT_EQ(score, 20 + 20 + 25);

    // The full row is cleared on the tick that brings the next figure, not on landing, and
    // clearing it adds no points. That leaves the square's upper half plus the new figure, 2 + 4
    // cells.
    t.Tick(); // the next figure comes, the full row goes
    EXPECT_EQ(Row(t, 23), "........77");
    EXPECT_EQ(Row(t, 22), "..........");
    EXPECT_EQ(t.Score(), score);
    EXPECT_EQ(t.FigureType(), 0);
    EXPECT_EQ(FilledCells(t), 2 + 4);
}

TEST(TetrisTest, RowsMovingDownLeaveTheTopRowEmpty) {
    TTetris t(Kinds({6}));
    t.SetCell(1, 1, 2);
    for (int c = 1; c <= TTetris::Columns; ++c)
        t.SetCell(23, c, 3);
    StartAndSpawn(t);
    EXPECT_EQ(Row(t, 1), ".....77...");
    EXPECT_EQ(Row(t, 2), "2....77...");
    EXPECT_EQ(Row(t, 23), "..........");
}

TEST(TetrisTest, TwoFullRowsAtOnceBothVanish) {
    TTetris t(Kinds({6}));
    for (int c = 1; c <= TTetris::Columns; ++c) {
        t.SetCell(22, c, 3);
        t.SetCell(23, c, 4);
    }
    // Rows 22 and 23 both vanish on the same tick, so the block on row 21 moves down two rows to
    // row 23.
    t.SetCell(21, 2, 5);
    StartAndSpawn(t);
    EXPECT_EQ(Row(t, 23), ".5........");
    EXPECT_EQ(Row(t, 22), "..........");
    EXPECT_EQ(FilledCells(t), 1 + 4);
}

TEST(TetrisTest, ATurnThatDoesNotFitKeepsTheOldOrientation) {
    // On the floor an upright bar has no room: the flat bar stays, one row higher.
    {
        TTetris t(Kinds({5}));
        StartAndSpawn(t);
        // Down takes the flat bar straight to the floor, row 23.
        t.KeyDown(TTetrisKey::Down);
        EXPECT_EQ(Row(t, 23), ".....6666.");
        // An upright bar would reach below the floor. The turn is refused, and the flat bar is
        // lifted one row while keeping orientation 3.
        t.Rotate();
        EXPECT_EQ(t.Orientation(), 3);
        EXPECT_EQ(Row(t, 22), ".....6666.");
        EXPECT_EQ(Row(t, 23), "..........");
    }
    // At the top there is no row higher: the bar stays where it was.
    {
        TTetris t(Kinds({5}));
        // This block sits in the path the upright bar would take at column 6.
        t.SetCell(3, 6, 1);
        StartAndSpawn(t);
        t.Rotate();
        EXPECT_EQ(t.Orientation(), 3);
        EXPECT_EQ(t.FigureY(), 0);
        EXPECT_EQ(Row(t, 1), ".....6666.");
        EXPECT_EQ(FilledCells(t), 5);
        // And it goes on falling normally.
        t.Tick();
        EXPECT_EQ(Row(t, 2), ".....6666.");
    }
}

TEST(TetrisTest, GameOverResetsEverythingAndOnlyStartIsEnabled) {
    // Only squares come, and they all stack at columns 6 and 7.
    TTetris t(Kinds(std::vector<int>(40, 6)));
    t.Start();
    int figures = 0;
    while (t.TimerRunning() && figures < 40) {
        t.Tick();
        if (!t.TimerRunning()) break;
        ++figures;
        t.KeyDown(TTetrisKey::Space);
        t.Tick();
    }
    // Eleven squares fill rows 2..23; the twelfth has no room.
    EXPECT_EQ(figures, 11);
    EXPECT_FALSE(t.TimerRunning());
    EXPECT_EQ(t.Level(), 1);
    EXPECT_EQ(t.Score(), 0);
    EXPECT_EQ(t.Interval(), 610);
    EXPECT_EQ(FilledCells(t), 0);
    EXPECT_FALSE(t.FigureInPlay());
    EXPECT_TRUE(t.ButtonEnabled(TTetrisButton::Start));
    for (auto b : {TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                   TTetrisButton::Put, TTetrisButton::Pause, TTetrisButton::Reset})
        EXPECT_FALSE(t.ButtonEnabled(b)) << int(b);
    EXPECT_FALSE(t.KeyDown(TTetrisKey::Left));
    // The displays keep the final result until the next game begins.
    EXPECT_EQ(t.ShownScore(), 11 * 25);

    t.Start();
    t.Tick();
    EXPECT_EQ(t.ShownScore(), 0);
    EXPECT_EQ(t.ShownLevel(), 1);
    EXPECT_EQ(t.FigureY(), 0);
    EXPECT_EQ(Row(t, 1), ".....77...");
    EXPECT_EQ(FilledCells(t), 4);
}

TEST(TetrisTest, PauseStopsTheGameAndItsKeys) {
    TTetris t(Kinds({6}));
    StartAndSpawn(t);
    // Pause stops the timer. Ticks and keys are then ignored, and KeyDown returns false for them.
    t.Pause();
    EXPECT_FALSE(t.TimerRunning());
    EXPECT_TRUE(t.ButtonEnabled(TTetrisButton::Pause));
    for (auto b : {TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                   TTetrisButton::Put, TTetrisButton::Reset})
        EXPECT_FALSE(t.ButtonEnabled(b)) << int(b);
    t.Tick();
    EXPECT_FALSE(t.KeyDown(TTetrisKey::Left));
    EXPECT_FALSE(t.KeyDown(TTetrisKey::Space));
    EXPECT_EQ(t.FigureX(), 5);
    EXPECT_EQ(t.FigureY(), 0);
    EXPECT_EQ(t.Score(), 0);

    // A second Pause resumes the game, and the figure moves again on the next tick and key press.
    t.Pause();
    EXPECT_TRUE(t.TimerRunning());
    EXPECT_TRUE(t.ButtonEnabled(TTetrisButton::Reset));
    t.Tick();
    EXPECT_EQ(t.FigureY(), 1);
    EXPECT_TRUE(t.KeyDown(TTetrisKey::Left));
    EXPECT_EQ(t.FigureX(), 4);
}

TEST(TetrisTest, ResetEmptiesTheGlassAndTheGameGoesOnAtLevelOne) {
    TTetris t(Kinds(std::vector<int>(20, 1)));
    t.Start();
    for (int figure = 0; figure < 9; ++figure) {
        t.Tick();
        t.KeyDown(TTetrisKey::Space);
        t.Tick();
    }
    t.Tick();
    ASSERT_EQ(t.Level(), 2);
    // A reset during play keeps the timer running and Start disabled. It empties the glass and
    // removes the figure, and the next tick spawns a new one.
    t.Reset();
    EXPECT_EQ(t.Level(), 1);
    EXPECT_EQ(t.Score(), 0);
    EXPECT_EQ(t.Interval(), 610);
    EXPECT_EQ(FilledCells(t), 0);
    EXPECT_FALSE(t.FigureInPlay());
    EXPECT_TRUE(t.TimerRunning());
    EXPECT_FALSE(t.ButtonEnabled(TTetrisButton::Start));
    t.Tick();
    EXPECT_TRUE(t.FigureInPlay());
    EXPECT_EQ(t.FigureY(), 0);
    EXPECT_EQ(FilledCells(t), 4);
    EXPECT_EQ(t.ShownScore(), 0);
}

TEST(TetrisTest, KindsOutsideTheRangeAreFolded) {
    // Kinds outside 0 to 6 are folded back into that range: -1 becomes 6 and 12 becomes 5, as the
    // checks below show.
    TTetris t(Kinds({-1, 12, 700}));
    EXPECT_EQ(t.NextType(), 6);
    StartAndSpawn(t);
    EXPECT_EQ(t.FigureType(), 6);
    EXPECT_EQ(t.NextType(), 5);
}
