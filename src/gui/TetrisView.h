#pragma once
// The "Tetris" page of the Games tab: the glass, the preview of the next figure, the Level and
// Score displays and the seven buttons over a TTetris game, which the page owns, plus the game
// timer. The main window hands its key presses to HandleKey(); they act only while the page is
// shown.
#include "extras/Tetris.h"

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <array>

class QKeyEvent;
class QLCDNumber;
class QToolButton;

class TTetrisView : public QWidget {
    Q_OBJECT
public:
    // Cells are this many pixels apart in the glass and the preview.
    static constexpr int CellPitch = 14;

    // nextKind chooses the figures (a random generator when empty).
    explicit TTetrisView(QWidget* parent = nullptr, TTetris::KindGenerator nextKind = {});

    TTetris& Game() { return *m_game; }
    const TTetris& Game() const { return *m_game; }

    // For the main window's key handler: a game key while this page is visible goes to the game
    // and is reported as handled (true); anything else, or any key while the page is hidden, is
    // left alone (false).
    bool HandleKey(QKeyEvent* event);

    // The painted colour of a colour number (0 = empty, black).
    static QColor CellColour(int colourNumber);

    // Where glass cell (row, column), 1-based, lies in this widget's coordinates.
    QRect GlassCellRect(int row, int column) const;
    // Where preview cell (row 1..2, column 1..4) lies in this widget's coordinates.
    QRect PreviewCellRect(int row, int column) const;

    QToolButton* Button(TTetrisButton button) const { return m_buttons[int(button)]; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A game nobody sees would run on and lose: it pauses while its page is hidden (another tab,
    // the window in the tray) and goes on when it is shown again.
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Refresh();
    void FollowTimer();

    TTetris* m_game;
    QTimer m_timer;
    bool m_pausedWhileHidden = false; // paused by hiding, not by the person
    QWidget* m_glassBox = nullptr;
    QWidget* m_previewBox = nullptr;
    QLCDNumber* m_levelDisplay = nullptr;
    QLCDNumber* m_scoreDisplay = nullptr;
    std::array<QToolButton*, 7> m_buttons{};
    // The glass and preview as last drawn: only cells that differ are repainted.
    std::array<quint8, TTetris::Rows * TTetris::Columns> m_paintedGlass{};
    std::array<quint8, 8> m_paintedPreview{};
};
