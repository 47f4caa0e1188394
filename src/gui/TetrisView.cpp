/*
 * Builds the Tetris page around the TTetris game it owns. Two TCellBox widgets paint cells that
 * they read through lambdas from the game: one for the glass and one for the next figure. Seven
 * tool buttons send their clicks to the game. The game drives the page through two signals.
 * TimerChanged makes FollowTimer start or stop the QTimer whose timeout calls Tick. Changed runs
 * Refresh, which compares every cell with the copy last drawn and repaints only the cells that
 * differ. Keys reach the game through HandleKey, and a hide that the window system did not cause
 * pauses a running game until the page is shown again.
 */
#include "gui/TetrisView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLCDNumber>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace {

// A grid of game cells painted from a cell source (the glass, or the preview).
class TCellBox : public QWidget {
public:
    using Source = std::function<quint8(int row, int column)>;

    // The widget is exactly as large as its grid, columns × pitch by rows × pitch: the preview, 4
    // × 2 cells at a pitch of 14, is 56 × 28 pixels. The source is called while painting, so it
    // must stay callable for as long as this box lives.
    TCellBox(int rows, int columns, Source source, QWidget* parent)
        : QWidget(parent), m_rows(rows), m_columns(columns), m_source(std::move(source)) {
        setFixedSize(columns * TTetrisView::CellPitch, rows * TTetrisView::CellPitch);
        // The cells tile the whole widget, so each pixel of a repaint is filled by some cell, and
        // Qt need not clear the background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // Rows and columns are 1-based. Row 1, column 1 gives (0, 0, 14, 14); row 3, column 2 gives x
    // = 14, y = 28.
    QRect CellRect(int row, int column) const {
        const int p = TTetrisView::CellPitch;
        return QRect((column - 1) * p, (row - 1) * p, p, p);
    }

    // Only schedules a repaint of that cell. Qt merges the pending rectangles and paints them
    // later in one paintEvent.
    void UpdateCell(int row, int column) { update(CellRect(row, column)); }

protected:
    // The source is asked only for cells that touch the bounding rectangle of the damaged area, so
    // repainting one changed cell reads one cell from the game.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        for (int r = 1; r <= m_rows; ++r)
            for (int c = 1; c <= m_columns; ++c) {
                const QRect cell = CellRect(r, c);
                if (event->rect().intersects(cell)) PaintCell(painter, cell, m_source(r, c));
            }
    }

private:
    // A block is its colour with a light edge top-left and a dark edge bottom-right.
    static void PaintCell(QPainter& painter, const QRect& cell, quint8 colour) {
        // Numbers outside 0..8 come back as black from CellColour, so any byte from the source can
        // be painted.
        const QColor fill = TTetrisView::CellColour(colour);
        painter.fillRect(cell, fill);
        // An empty cell is a flat fill with no edges.
        if (colour == 0) return;
        // Colour 8 takes a pure white edge. Every other colour takes its fill lightened, and its
        // dark edge is the fill darkened by a factor of 2.5.
        const QColor light = colour == 8 ? QColor(255, 255, 255) : fill.lighter(170);
        const QColor dark = fill.darker(250);
        // right() and bottom() are the last pixel inside the cell, so for a 14-pixel cell at 0, x2
        // is 13. The edges use the cell's outermost pixels. The top-right and bottom-left corner
        // pixels are left out by both the light and the dark lines, so they keep the fill colour.
        const int x1 = cell.left(), y1 = cell.top(), x2 = cell.right(), y2 = cell.bottom();
        painter.setPen(light);
        painter.drawLine(x1, y2 - 1, x1, y1);
        painter.drawLine(x1, y1, x2 - 1, y1);
        painter.setPen(dark);
        painter.drawLine(x2, y1 + 1, x2, y2);
        painter.drawLine(x2, y2, x1 + 1, y2);
    }

    int m_rows;
    int m_columns;
    Source m_source;
};

struct TButtonText {
    const char* Caption;
    const char* Hint;
};

// The constructor reads entry i together with TTetrisButton(i), so the order of this table must
// follow the order of that enum. The & marks a keyboard mnemonic in the caption.
constexpr TButtonText kButtonTexts[7] = {
    {"Move left", "Move left"},   {"Rotate", "Rotate"},
    {"Move right", "Move right"}, {"Put", "Put"},
    {"&Start", "Start game"},     {"&Pause", "Pause game"},
    {"&Reset", "Reset game"},
};

} // namespace

// The game is a child of this view, so it is destroyed with the view. The cell lambdas rely on
// this, because they read m_game for as long as the boxes live.
TTetrisView::TTetrisView(QWidget* parent, TTetris::KindGenerator nextKind)
    : QWidget(parent), m_game(new TTetris(std::move(nextKind), this)) {
    setObjectName("TetrisPanel");
    setFocusPolicy(Qt::StrongFocus);

    // The glass is read directly from the game each time it is painted, with no copy in between.
    auto* glass = new TCellBox(
        TTetris::Rows, TTetris::Columns, [this](int r, int c) { return m_game->Cell(r, c); }, this);
    glass->setObjectName("PaintBox1");
    m_glassBox = glass;

    auto* preview = new TCellBox(
        2, 4,
        [this](int r, int c) {
            // A cell that belongs to the next figure's base shape takes the next figure's colour;
            // every other cell is 0, which is empty.
            return quint8(TTetris::BaseShapeCell(m_game->NextType(), r, c) ? m_game->NextColor()
                                                                           : 0);
        },
        this);
    preview->setObjectName("PaintBox2");
    m_previewBox = preview;

    // Two digits for the level and seven for the score.
    m_levelDisplay = new QLCDNumber(2, this);
    m_scoreDisplay = new QLCDNumber(7, this);
    for (QLCDNumber* display : {m_levelDisplay, m_scoreDisplay}) {
        display->setSegmentStyle(QLCDNumber::Flat);
        display->setMinimumHeight(28);
    }

    for (int i = 0; i < 7; ++i) {
        auto* button = new QToolButton(this);
        button->setText(QString::fromLatin1(kButtonTexts[i].Caption));
        button->setToolTip(QString::fromLatin1(kButtonTexts[i].Hint));
        // Like the speed buttons they stand for, the buttons never take the focus, so the arrow
        // keys and Space always reach the game.
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The names run from SpeedButton1 to SpeedButton7, by index.
        button->setObjectName(QString("SpeedButton%1").arg(i + 1));
        const auto which = TTetrisButton(i);
        // which is captured by value, so each button keeps its own TTetrisButton after the loop
        // has moved on.
        connect(button, &QToolButton::clicked, this, [this, which] { m_game->Click(which); });
        m_buttons[i] = button;
    }

    auto* moves = new QGridLayout;
    // Rotate spans both columns above Left and Right, and Put spans both columns below them.
    moves->addWidget(m_buttons[int(TTetrisButton::Rotate)], 0, 0, 1, 2);
    moves->addWidget(m_buttons[int(TTetrisButton::MoveLeft)], 1, 0);
    moves->addWidget(m_buttons[int(TTetrisButton::MoveRight)], 1, 1);
    moves->addWidget(m_buttons[int(TTetrisButton::Put)], 2, 0, 1, 2);

    auto* side = new QVBoxLayout;
    auto* nextLabel = new QLabel("Next", this);
    nextLabel->setObjectName("LabelNext");
    side->addWidget(nextLabel);
    side->addWidget(m_previewBox);
    side->addSpacing(8);
    auto* levelLabel = new QLabel("Level", this);
    levelLabel->setObjectName("LabelLevel");
    side->addWidget(levelLabel);
    side->addWidget(m_levelDisplay);
    auto* scoreLabel = new QLabel("Score", this);
    scoreLabel->setObjectName("LabelScore");
    side->addWidget(scoreLabel);
    side->addWidget(m_scoreDisplay);
    side->addSpacing(8);
    side->addLayout(moves);
    side->addSpacing(8);
    side->addWidget(m_buttons[int(TTetrisButton::Start)]);
    side->addWidget(m_buttons[int(TTetrisButton::Pause)]);
    side->addWidget(m_buttons[int(TTetrisButton::Reset)]);
    side->addStretch(1);

    auto* row = new QHBoxLayout(this);
    row->addWidget(m_glassBox, 0, Qt::AlignTop);
    row->addSpacing(10);
    row->addLayout(side);
    // The trailing stretch keeps the glass and the side column against the left edge when the page
    // is wider than they need.
    row->addStretch(1);

    // A precise timer keeps the fall interval close to the interval the game asks for.
    m_timer.setTimerType(Qt::PreciseTimer);
    // The game's TimerChanged decides when this timer runs, and its timeout drives the game's
    // Tick.
    connect(&m_timer, &QTimer::timeout, m_game, &TTetris::Tick);
    connect(m_game, &TTetris::TimerChanged, this, &TTetrisView::FollowTimer);
    connect(m_game, &TTetris::Changed, this, &TTetrisView::Refresh);

    // Everything is drawn once at the start; later only changed cells.
    for (int r = 1; r <= TTetris::Rows; ++r)
        for (int c = 1; c <= TTetris::Columns; ++c)
            m_paintedGlass[(r - 1) * TTetris::Columns + (c - 1)] = m_game->Cell(r, c);
    // The glass copy already matches, so this call only sets the preview, the displays and the
    // button states. The preview copy starts at all zeros, so only the cells of the next figure
    // are scheduled for painting.
    Refresh();
}

QColor TTetrisView::CellColour(int colourNumber) {
    static const QColor colours[9] = {
        QColor(0, 0, 0),     QColor(115, 115, 115), QColor(0, 0, 191),
        QColor(0, 191, 0),   QColor(191, 0, 0),     QColor(191, 0, 191),
        QColor(191, 191, 0), QColor(0, 191, 191),   QColor(255, 255, 255),
    };
    // Out-of-range numbers fall back to entry 0, which is black.
    return colourNumber >= 0 && colourNumber <= 8 ? colours[colourNumber] : colours[0];
}

QRect TTetrisView::GlassCellRect(int row, int column) const {
    // m_glassBox is only ever assigned a TCellBox, in the constructor. mapTo adds the box's offset
    // inside this view.
    const QRect local = static_cast<TCellBox*>(m_glassBox)->CellRect(row, column);
    return local.translated(m_glassBox->mapTo(this, QPoint(0, 0)));
}

QRect TTetrisView::PreviewCellRect(int row, int column) const {
    const QRect local = static_cast<TCellBox*>(m_previewBox)->CellRect(row, column);
    return local.translated(m_previewBox->mapTo(this, QPoint(0, 0)));
}

// Called on every Changed signal. For each cell, the value last drawn is compared with the game's
// value, and only cells that differ are scheduled for repainting. The displays are set only when
// their value changed.
void TTetrisView::Refresh() {
    auto* glass = static_cast<TCellBox*>(m_glassBox);
    for (int r = 1; r <= TTetris::Rows; ++r)
        for (int c = 1; c <= TTetris::Columns; ++c) {
            // Row-major index: row r, column c is (r − 1) × Columns + (c − 1).
            quint8& painted = m_paintedGlass[(r - 1) * TTetris::Columns + (c - 1)];
            const quint8 now = m_game->Cell(r, c);
            if (painted != now) {
                painted = now;
                glass->UpdateCell(r, c);
            }
        }
    auto* preview = static_cast<TCellBox*>(m_previewBox);
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 4; ++c) {
            quint8& painted = m_paintedPreview[(r - 1) * 4 + (c - 1)];
            const quint8 now = TTetris::BaseShapeCell(m_game->NextType(), r, c)
                                   ? quint8(m_game->NextColor())
                                   : quint8(0);
            if (painted != now) {
                painted = now;
                preview->UpdateCell(r, c);
            }
        }
    if (m_levelDisplay->intValue() != m_game->ShownLevel())
        m_levelDisplay->display(m_game->ShownLevel());
    if (m_scoreDisplay->intValue() != m_game->ShownScore())
        m_scoreDisplay->display(m_game->ShownScore());
    // Each button is enabled whenever the game reports that it may be used.
    for (int i = 0; i < 7; ++i)
        m_buttons[i]->setEnabled(m_game->ButtonEnabled(TTetrisButton(i)));
}

// start() restarts the timer with the game's current interval, so a change of level takes effect
// at once.
void TTetrisView::FollowTimer() {
    if (m_game->TimerRunning())
        m_timer.start(m_game->Interval());
    else
        m_timer.stop();
}

bool TTetrisView::HandleKey(QKeyEvent* event) {
    // A hidden page (another tab) takes no keys, so the main window may offer them to this view at
    // any time.
    if (!event || !isVisible()) return false;
    TTetrisKey key;
    switch (event->key()) {
    case Qt::Key_Left:
        key = TTetrisKey::Left;
        break;
    case Qt::Key_Right:
        key = TTetrisKey::Right;
        break;
    case Qt::Key_Up:
        key = TTetrisKey::Up;
        break;
    case Qt::Key_Down:
        key = TTetrisKey::Down;
        break;
    case Qt::Key_Space:
        key = TTetrisKey::Space;
        break;
    default:
        return false;
    }
    m_game->KeyDown(key);
    // Accepting marks the key as used, so it is not passed on to a parent.
    event->accept();
    return true;
}

void TTetrisView::keyPressEvent(QKeyEvent* event) {
    // Keys that are not game keys get the default QWidget handling.
    if (!HandleKey(event)) QWidget::keyPressEvent(event);
}

void TTetrisView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimized window still counts as shown; only a page taken away pauses.
    if (event->spontaneous() || !m_game->TimerRunning()) return;
    m_game->Pause();
    // Set only when Pause really stopped the timer.
    m_pausedWhileHidden = !m_game->TimerRunning();
}

void TTetrisView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Resumes only a game that this page paused itself; a game the person paused stays paused.
    if (!m_pausedWhileHidden) return;
    m_pausedWhileHidden = false;
    // Still paused as it was left (no Reset or game over since): take it up again.
    if (!m_game->TimerRunning() && m_game->ButtonEnabled(TTetrisButton::Pause)) m_game->Pause();
}
