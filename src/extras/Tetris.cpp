#include "extras/Tetris.h"

#include "base/ErrorLog.h"

#include <QRandomGenerator>

#include <cmath>

namespace {

// Base shapes, two rows each (the lower two rows of every box are empty).
constexpr const char* kShapes[TTetris::Kinds][2] = {
    {".#..", "###."}, {"###.", "#..."}, {"###.", "..#."}, {"##..", ".##."},
    {".##.", "##.."}, {"####", "...."}, {"##..", "##.."},
};

constexpr int kPoints[TTetris::Kinds] = {10, 30, 30, 25, 25, 15, 20};

// Score thresholds: above Threshold points the level is at least Level.
constexpr struct {
    int Threshold;
    int Level;
} kLevels[] = {{5000, 7}, {3000, 6}, {2000, 5}, {1300, 4}, {700, 3}, {300, 2}};

constexpr int kStartInterval = 550;

// Every entry point catches what it raises: a failure is logged under its tag and the game
// goes on.
} // namespace

TTetris::TTetris(KindGenerator nextKind, QObject* parent)
    : QObject(parent), m_nextKind(std::move(nextKind)) {
    Guarded("TForm1.TetrisCreate", [&] {
        m_level = 1;
        m_interval = kStartInterval;
        m_score = 0;
        m_shownLevel = 1;
        m_shownScore = 0;
        m_timerBusy = m_keyBusy = m_figureInPlay = false;
        m_buttons.fill(false);
        m_buttons[int(TTetrisButton::Start)] = true;
        m_nextType = DrawKind();
        m_nextColor = m_nextType + 1;
    });
}

quint8 TTetris::Cell(int row, int column) const {
    if (row < 1 || row > Rows || column < 1 || column > Columns) return 0;
    return m_glass[row - 1][column - 1];
}

void TTetris::SetCell(int row, int column, quint8 colour) {
    if (row < 1 || row > Rows || column < 1 || column > Columns) return;
    m_glass[row - 1][column - 1] = colour;
    emit Changed();
}

quint8 TTetris::FigureCell(int row, int column) const {
    if (row < 1 || row > 4 || column < 1 || column > 4) return 0;
    return m_figure[row - 1][column - 1];
}

bool TTetris::ButtonEnabled(TTetrisButton button) const {
    return m_buttons[int(button)];
}

quint8 TTetris::BaseShapeCell(int kind, int row, int column) {
    if (kind < 0 || kind >= Kinds || row < 1 || row > 2 || column < 1 || column > 4) return 0;
    return kShapes[kind][row - 1][column - 1] == '#' ? 1 : 0;
}

int TTetris::PointsForKind(int kind) {
    return kind >= 0 && kind < Kinds ? kPoints[kind] : 0;
}

int TTetris::LevelForScore(int score, int level) {
    for (const auto& step : kLevels)
        if (score > step.Threshold) return step.Level;
    return level;
}

int TTetris::IntervalForLevel(int level) {
    return int(std::lround((7.1 - level) * 100));
}

int TTetris::DrawKind() {
    const int v = m_nextKind ? m_nextKind() : int(QRandomGenerator::global()->bounded(Kinds));
    return ((v % Kinds) + Kinds) % Kinds;
}

int TTetris::FigureXSize() const {
    int size = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m_figure[r][c] && c + 1 > size) size = c + 1;
    return size;
}

int TTetris::FigureYSize() const {
    int size = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m_figure[r][c]) size = r + 1;
    return size;
}

void TTetris::SetFigureColor() {
    for (auto& row : m_figure)
        for (auto& cell : row)
            if (cell) cell = quint8(m_figureColor);
}

// The base shape turned clockwise (Orientation + 1) quarters, coloured, then pushed into the
// top-left corner of its box.
void TTetris::BuildFigure() {
    Box box{};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            box[r][c] = kShapes[m_figureType][r][c] == '#' ? 1 : 0;
    for (int turn = 0; turn < m_orientation + 1; ++turn) {
        Box turned{};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                turned[i][j] = box[3 - j][i];
        box = turned;
    }
    const auto rowEmpty = [&](int r) {
        return !box[r][0] && !box[r][1] && !box[r][2] && !box[r][3];
    };
    const auto colEmpty = [&](int c) {
        return !box[0][c] && !box[1][c] && !box[2][c] && !box[3][c];
    };
    for (int guard = 0; guard < 3 && rowEmpty(0); ++guard) {
        for (int r = 0; r < 3; ++r)
            box[r] = box[r + 1];
        box[3] = {};
    }
    for (int guard = 0; guard < 3 && colEmpty(0); ++guard)
        for (auto& row : box) {
            for (int c = 0; c < 3; ++c)
                row[c] = row[c + 1];
            row[3] = 0;
        }
    m_figure = box;
    SetFigureColor();
}

void TTetris::GenerateNewFigure() {
    // The landed figure's blocks now belong to the glass.
    m_figureInGlass = false;
    m_placedCount = 0;
    m_figureType = m_nextType;
    m_figureColor = m_nextColor;
    m_figureX = 5;
    m_figureY = 0;
    m_orientation = 3;
    BuildFigure();
    m_nextType = DrawKind();
    m_nextColor = m_nextType + 1;
    RestartTimer();
    emit Changed();
}

void TTetris::ClearFigureIntoGlass() {
    if (!m_figureInGlass) return;
    for (int i = 0; i < m_placedCount; ++i)
        m_glass[m_placedCells[i].first][m_placedCells[i].second] = 0;
    m_placedCount = 0;
    m_figureInGlass = false;
    emit Changed();
}

// Mode 0 follows a move down, a turn or a tick; 1 a move left; 2 a move right. A figure that
// does not fit has its last step undone and stays out of the glass. Blocks outside the glass
// count as not fitting, so nothing is ever written outside it.
bool TTetris::PutFigureIntoGlass(int mode) {
    if (m_figureInGlass) ClearFigureIntoGlass();
    if (mode == 0 && FigureYSize() + m_figureY >= Rows + 1) {
        --m_figureY;
        return false;
    }
    if (mode == 0)
        while (FigureXSize() + m_figureX > Columns)
            --m_figureX;
    if (!FitsAt(m_figureX, m_figureY)) {
        if (mode == 0)
            --m_figureY;
        else if (mode == 1)
            ++m_figureX;
        else
            --m_figureX;
        return false;
    }
    return PlaceFigureAt(m_figureX, m_figureY);
}

bool TTetris::FitsAt(int x, int y) const {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            if (!m_figure[r][c]) continue;
            const int row = y + r;    // 0-based glass row
            const int column = x + c; // 0-based glass column
            if (row < 0 || row >= Rows || column < 0 || column >= Columns || m_glass[row][column])
                return false;
        }
    return true;
}

// Copies the figure into the glass at (x, y) when it fits there; the position is kept either way.
bool TTetris::PlaceFigureAt(int x, int y) {
    if (m_figureInGlass) ClearFigureIntoGlass();
    m_figureX = x;
    m_figureY = y;
    if (!FitsAt(x, y)) return false;
    m_placedCount = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m_figure[r][c] && m_placedCount < int(m_placedCells.size())) {
                m_glass[y + r][x + c] = m_figure[r][c];
                m_placedCells[m_placedCount++] = {y + r, x + c};
            }
    m_figureInGlass = true;
    emit Changed();
    return true;
}

// Each turn takes a quarter off the orientation, so the figure turns counter-clockwise. A turn
// that does not fit keeps the old orientation one row higher; where even that does not fit (at
// the top of the glass, under an overhang) the figure stays exactly where it was.
void TTetris::RotateFigure() {
    ClearFigureIntoGlass();
    const int oldOrientation = m_orientation;
    const int oldX = m_figureX;
    const int oldY = m_figureY;
    m_orientation = oldOrientation == 0 ? 3 : oldOrientation - 1;
    BuildFigure();
    if (PutFigureIntoGlass(0)) return;
    m_orientation = oldOrientation;
    BuildFigure();
    if (PutFigureIntoGlass(0)) return;
    PlaceFigureAt(oldX, oldY);
}

// Full rows vanish and the rows above move down. The top row is emptied after the move rather
// than kept, which would leave its blocks twice on the board.
void TTetris::ScanFillLines() {
    ClearFigureIntoGlass();
    bool moved = false;
    for (int r = 0; r < Rows; ++r) {
        bool full = true;
        for (int c = 0; c < Columns && full; ++c)
            full = m_glass[r][c] != 0;
        if (!full) continue;
        for (int rr = r; rr > 0; --rr)
            m_glass[rr] = m_glass[rr - 1];
        m_glass[0] = {};
        moved = true;
    }
    if (moved) emit Changed();
    PutFigureIntoGlass(0);
}

void TTetris::EmptyGlass() {
    for (auto& row : m_glass)
        row = {};
    m_placedCount = 0;
    m_figureInGlass = false;
}

// A new figure did not fit: back to a game that has not started, with an empty glass. No
// figure stays in play, so the next game begins with a fresh one, at level 1's speed.
void TTetris::GameOver() {
    SetTimer(false);
    SetButtons({TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                TTetrisButton::Put, TTetrisButton::Pause, TTetrisButton::Reset},
               false);
    m_buttons[int(TTetrisButton::Start)] = true;
    ClearFigureIntoGlass();
    m_level = 1;
    m_score = 0;
    m_interval = IntervalForLevel(1);
    EmptyGlass();
    m_figureInPlay = false;
    emit TimerChanged();
    emit Changed();
}

void TTetris::Tick() {
    if (m_timerBusy || !m_timerRunning) return;
    m_timerBusy = true;
    Guarded("TForm1.TimerTetrisTimer", [&] {
        if (m_shownLevel != m_level || m_shownScore != m_score) {
            m_shownLevel = m_level;
            m_shownScore = m_score;
            emit Changed();
        }
        if (!m_figureInPlay) {
            GenerateNewFigure();
            if (!PutFigureIntoGlass(0)) {
                GameOver();
                return;
            }
            m_figureInPlay = true;
        } else {
            ClearFigureIntoGlass();
            ++m_figureY;
            if (!PutFigureIntoGlass(0)) {
                m_score += PointsForKind(m_figureType);
                m_level = LevelForScore(m_score, m_level);
                const int interval = IntervalForLevel(m_level);
                if (interval != m_interval) {
                    m_interval = interval;
                    emit TimerChanged();
                }
                m_figureInPlay = false;
            }
        }
        ScanFillLines();
    });
    m_timerBusy = false;
}

void TTetris::SetButtons(std::initializer_list<TTetrisButton> buttons, bool enabled) {
    for (TTetrisButton b : buttons)
        m_buttons[int(b)] = enabled;
}

void TTetris::SetTimer(bool running) {
    if (m_timerRunning == running) return;
    m_timerRunning = running;
    emit TimerChanged();
}

void TTetris::RestartTimer() {
    if (m_timerRunning) emit TimerChanged();
}

void TTetris::Start() {
    if (!ButtonEnabled(TTetrisButton::Start)) return;
    Guarded("TForm1.SpeedButton5Click", [&] {
        SetTimer(true);
        m_buttons[int(TTetrisButton::Start)] = false;
        SetButtons({TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                    TTetrisButton::Put, TTetrisButton::Pause, TTetrisButton::Reset},
                   true);
        emit Changed();
    });
}

void TTetris::Pause() {
    if (!ButtonEnabled(TTetrisButton::Pause)) return;
    Guarded("TForm1.SpeedButton6Click", [&] {
        const bool resume = !m_timerRunning;
        SetTimer(resume);
        SetButtons({TTetrisButton::MoveLeft, TTetrisButton::Rotate, TTetrisButton::MoveRight,
                    TTetrisButton::Put, TTetrisButton::Reset},
                   resume);
        emit Changed();
    });
}

// The game goes on from an empty glass at level 1.
void TTetris::Reset() {
    if (!ButtonEnabled(TTetrisButton::Reset)) return;
    Guarded("TForm1.SpeedButton7Click", [&] {
        ClearFigureIntoGlass();
        m_figureInPlay = false;
        m_level = 1;
        m_score = 0;
        m_interval = IntervalForLevel(1);
        EmptyGlass();
        m_timerRunning = true;
        emit TimerChanged();
        emit Changed();
    });
}

bool TTetris::CanMove() const {
    return m_figureInPlay && m_timerRunning;
}

// A blocked move puts the figure back where it was, so it never drops out of sight.
bool TTetris::DoMoveLeft() {
    if (m_figureX <= 0) return false;
    ClearFigureIntoGlass();
    --m_figureX;
    if (PutFigureIntoGlass(1)) return true;
    PlaceFigureAt(m_figureX, m_figureY);
    return false;
}

bool TTetris::DoMoveRight() {
    if (FigureXSize() + m_figureX >= Columns) return false;
    ClearFigureIntoGlass();
    ++m_figureX;
    if (PutFigureIntoGlass(2)) return true;
    PlaceFigureAt(m_figureX, m_figureY);
    return false;
}

// Down as far as the figure goes, then 5 points; the next tick lands it.
bool TTetris::DoDrop() {
    for (;;) {
        ClearFigureIntoGlass();
        ++m_figureY;
        if (!PutFigureIntoGlass(0)) break;
    }
    PlaceFigureAt(m_figureX, m_figureY);
    m_score += 5;
    emit Changed();
    return true;
}

void TTetris::MoveLeft() {
    if (!ButtonEnabled(TTetrisButton::MoveLeft) || !CanMove()) return;
    Guarded("TForm1.SpeedButton1Click", [&] {
        DoMoveLeft();
        RestartTimer();
    });
}

void TTetris::Rotate() {
    if (!ButtonEnabled(TTetrisButton::Rotate) || !CanMove()) return;
    Guarded("TForm1.SpeedButton2Click", [&] {
        RotateFigure();
        RestartTimer();
    });
}

void TTetris::MoveRight() {
    if (!ButtonEnabled(TTetrisButton::MoveRight) || !CanMove()) return;
    Guarded("TForm1.SpeedButton3Click", [&] {
        DoMoveRight();
        RestartTimer();
    });
}

void TTetris::Drop() {
    if (!ButtonEnabled(TTetrisButton::Put) || !CanMove()) return;
    Guarded("TForm1.SpeedButton4Click", [&] {
        DoDrop();
        RestartTimer();
    });
}

void TTetris::Click(TTetrisButton button) {
    switch (button) {
    case TTetrisButton::MoveLeft:
        MoveLeft();
        break;
    case TTetrisButton::Rotate:
        Rotate();
        break;
    case TTetrisButton::MoveRight:
        MoveRight();
        break;
    case TTetrisButton::Put:
        Drop();
        break;
    case TTetrisButton::Start:
        Start();
        break;
    case TTetrisButton::Pause:
        Pause();
        break;
    case TTetrisButton::Reset:
        Reset();
        break;
    }
}

// Keys leave the timer alone: holding a key must not hold the figure up.
bool TTetris::KeyDown(TTetrisKey key) {
    if (m_keyBusy || !CanMove()) return false;
    m_keyBusy = true;
    bool acted = false;
    Guarded("TForm1.TetrisKeyDown", [&] {
        switch (key) {
        case TTetrisKey::Left:
            DoMoveLeft();
            break;
        case TTetrisKey::Right:
            DoMoveRight();
            break;
        case TTetrisKey::Up:
            RotateFigure();
            break;
        case TTetrisKey::Down:
        case TTetrisKey::Space:
            DoDrop();
            break;
        }
        acted = true;
    });
    m_keyBusy = false;
    return acted;
}
