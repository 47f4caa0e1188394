#pragma once
// The falling-blocks game of the Games tab as a model without widgets: the glass, the falling
// figure, the preview, level, score, the timer's state and the enabled state of the seven buttons.
// A view paints it, forwards button clicks and keys, and runs a QTimer that follows TimerChanged()
// and calls Tick().
#include <QObject>

#include <array>
#include <functional>

// The tab's buttons in their order on the panel (SpeedButton1 .. SpeedButton7).
enum class TTetrisButton { MoveLeft, Rotate, MoveRight, Put, Start, Pause, Reset };

// The keys the game answers to: Left, Up (rotate), Right, Down and Space (both drop).
enum class TTetrisKey { Left, Up, Right, Down, Space };

class TTetris : public QObject {
    Q_OBJECT
public:
    static constexpr int Rows = 23;
    static constexpr int Columns = 10;
    static constexpr int Kinds = 7;

    // Chooses the kind (0..6) of the next figure; other values are taken modulo 7.
    using KindGenerator = std::function<int()>;

    // Sets up a game that has not started: level 1, score 0, an empty glass, a first preview
    // figure drawn from the generator (a seeded random generator when none is given).
    explicit TTetris(KindGenerator nextKind = {}, QObject* parent = nullptr);

    // Glass cells, 1-based from the top-left: 0 = empty, else a colour number 1..8.
    quint8 Cell(int row, int column) const;
    // Places or clears one cell (for positions set up by hand); ignored outside the glass.
    void SetCell(int row, int column, quint8 colour);

    // The falling figure: its box cell (1..4, 1..4), kind, colour and the box's offsets (figure
    // column k lies in glass column FigureX() + k, figure row j in glass row FigureY() + j).
    quint8 FigureCell(int row, int column) const;
    int FigureType() const { return m_figureType; }
    int FigureColor() const { return m_figureColor; }
    int FigureX() const { return m_figureX; }
    int FigureY() const { return m_figureY; }
    // Quarter turns of the figure; 3 is the base shape, each Rotate takes one off.
    int Orientation() const { return m_orientation; }
    bool FigureInPlay() const { return m_figureInPlay; }

    // The preview: the next figure's kind and colour (kind + 1).
    int NextType() const { return m_nextType; }
    int NextColor() const { return m_nextColor; }

    int Level() const { return m_level; }
    int Score() const { return m_score; }
    // What the Level and Score displays show: they catch up at the start of each tick, so after
    // a game over they still show the final result until the next game's first tick.
    int ShownLevel() const { return m_shownLevel; }
    int ShownScore() const { return m_shownScore; }

    // The game timer: whether it runs and its interval in ms.
    bool TimerRunning() const { return m_timerRunning; }
    int Interval() const { return m_interval; }

    bool ButtonEnabled(TTetrisButton button) const;

    // One tick of the game timer; ignored while the timer is stopped.
    void Tick();

    // Button clicks; each is ignored while its button is disabled. The moves stop the timer
    // around their action and start it again.
    void Start();
    void Pause();
    void Reset();
    void MoveLeft();
    void MoveRight();
    void Rotate();
    void Drop();
    void Click(TTetrisButton button);

    // A key of the game; acts only while a figure is in play and the game runs (not paused).
    // Returns whether the key belonged to the game and was acted on.
    bool KeyDown(TTetrisKey key);

    // Cell (1..4, 1..4) of a kind's base shape: 1 for a block, else 0.
    static quint8 BaseShapeCell(int kind, int row, int column);
    static int PointsForKind(int kind);
    // The level reached with a score, starting from the current level (it never goes down).
    static int LevelForScore(int score, int level);
    // Timer interval of a level: round((7.1 - level) * 100) ms.
    static int IntervalForLevel(int level);

signals:
    // The glass, the figure, the preview, the displays or the buttons have changed.
    void Changed();
    // The timer has been started, restarted, stopped or given a new interval.
    void TimerChanged();

private:
    using Glass = std::array<std::array<quint8, Columns>, Rows>;
    using Box = std::array<std::array<quint8, 4>, 4>;

    int FigureXSize() const;
    int FigureYSize() const;
    void SetFigureColor();
    void BuildFigure();
    void GenerateNewFigure();
    void ClearFigureIntoGlass();
    bool PutFigureIntoGlass(int mode);
    bool FitsAt(int x, int y) const;
    bool PlaceFigureAt(int x, int y);
    void RotateFigure();
    void ScanFillLines();
    void GameOver();
    void EmptyGlass();

    bool DoMoveLeft();
    bool DoMoveRight();
    bool DoDrop();
    bool CanMove() const;
    void SetButtons(std::initializer_list<TTetrisButton> buttons, bool enabled);
    void SetTimer(bool running);
    void RestartTimer();
    int DrawKind();

    KindGenerator m_nextKind;
    Glass m_glass{};
    Box m_figure{};
    // Glass cells (row, column; 0-based) the figure occupies while it is in the glass; the
    // figure is removed from exactly these, so a figure that is not in the glass removes nothing.
    std::array<std::pair<int, int>, 4> m_placedCells{};
    int m_placedCount = 0;
    bool m_figureInGlass = false;

    int m_figureType = 0;
    int m_figureColor = 1;
    int m_figureX = 0;
    int m_figureY = 0;
    int m_orientation = 3;
    int m_nextType = 0;
    int m_nextColor = 1;
    int m_level = 1;
    int m_score = 0;
    int m_shownLevel = 1;
    int m_shownScore = 0;
    int m_interval = 550;
    bool m_timerRunning = false;
    bool m_figureInPlay = false;
    bool m_timerBusy = false;
    bool m_keyBusy = false;
    std::array<bool, 7> m_buttons{};
};
