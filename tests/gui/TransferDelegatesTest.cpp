// The transfer lists' "%" cell, path cell and state cell, painted into an image the way the view
// paints them.
#include "gui/TransferDelegates.h"

#include "app/Language.h"
#include "common/TestUtil.h"

#include "transfer/Downloads.h"
#include "transfer/TransferListModel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QTest>
#include <QToolTip>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

const QColor kBackdrop(10, 200, 10); // what lies around the cell before it is painted
const QColor kInk(255, 0, 0);        // every text colour of the palette
const QColor kBar(0, 0, 200);        // the bar's fill

// Every text role is set to kInk and Highlight to kBar, so IsInk and IsBar recognise the label and
// the bar whichever role the delegate paints with. Base, Window and Button are white, which
// neither classifier accepts.
QPalette TestPalette() {
    QPalette p;
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText,
                                     QPalette::HighlightedText, QPalette::BrightText})
        p.setColor(role, kInk);
    p.setColor(QPalette::Highlight, kBar);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::Button, Qt::white);
    return p;
}

// The margins allow for antialiased edges: blue must exceed 120 and beat red and green by more
// than 60. kBar (0,0,200) passes, while white, kInk and kBackdrop (blue 10) all fail.
bool IsBar(QRgb c) {
    return qBlue(c) > 120 && qBlue(c) > qRed(c) + 60 && qBlue(c) > qGreen(c) + 60;
}

// kInk (255,0,0) passes. White fails on green 255, kBackdrop fails on red 10, and kBar fails on
// red 0.
bool IsInk(QRgb c) {
    return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 90;
}

// Pairs the painted image with the rectangle given to the delegate as option.rect, so checks can
// tell pixels inside the cell from those outside it.
struct Painted {
    QImage image;
    QRect cell;
};

Painted PaintCell(QTreeView& view, QAbstractItemDelegate& delegate, const QModelIndex& index) {
    // The 200x22 cell at (40,30) leaves a margin of backdrop on every side of the 320x80 image (40
    // left, 80 right, 30 top, 28 bottom), so painting past the cell shows.
    Painted out{QImage(320, 80, QImage::Format_ARGB32), QRect(40, 30, 200, 22)};
    out.image.fill(kBackdrop);
    QStyleOptionViewItem option;
    // initFrom takes the font and other state from the viewport, but the palette is replaced
    // below, so the colour checks do not depend on the platform style.
    option.initFrom(view.viewport());
    option.widget = &view;
    option.rect = out.cell;
    option.palette = TestPalette();
    option.state |= QStyle::State_Enabled;
    QPainter painter(&out.image);
    delegate.paint(&painter, option, index);
    return out;
}

TEST(TransferDelegates, PercentCellIsAHorizontalBarThatFollowsItsPercentageInsideTheCell) {
    TTransferListModel model({"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]"});
    model.AddRow({"/music/a.mp3", "1000", "0 %", "DSL", "Connecting..."});
    model.AddRow({"/music/b.mp3", "1000", "37 %", "DSL", "1.20 kb/s", "00:00:03"});
    model.AddRow({"/music/c.mp3", "1000", "100 %", "DSL", "9.00 kb/s", "00:00:00"});
    model.AddRow({"/music/d.mp3", "1000", "100 %", "DSL", "Done", ""});
    QTreeView view;
    view.setModel(&model);
    TPercentDelegate delegate;
    const struct {
        int row;
        int percent;
    } cases[] = {{0, 0}, {1, 37}, {2, 100}, {3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const Painted p = PaintCell(view, delegate, model.index(c.row, TTcpDownload::ColPercent));
        int filled = 0;
        QRect ink;
        // Scans the whole image, not just the cell, so the assertion below catches any stray
        // pixel.
        for (int x = 0; x < p.image.width(); ++x) {
            bool barColumn = false;
            for (int y = 0; y < p.image.height(); ++y) {
                const QRgb px = p.image.pixel(x, y);
                // A pixel outside the cell must still be exactly the backdrop; ASSERT ends the
                // test at the first one that is not.
                if (!p.cell.contains(x, y)) {
                    ASSERT_EQ(px, kBackdrop.rgba())
                        << "painted outside the cell at " << x << "," << y;
                    continue;
                }
                // A column counts as filled if any pixel in it is bar-coloured, so label ink drawn
                // over the bar does not shorten the count.
                barColumn = barColumn || IsBar(px);
                // Grows the label's bounding box one pixel at a time.
                if (IsInk(px)) ink |= QRect(x, y, 1, 1);
            }
            if (barColumn) ++filled;
        }
        // The bar lies a pixel inside the cell and has a frame of its own.
        const int full = p.cell.width() - 2;
        // For row 1: full = 198, 198*37/100 = 73 under integer division, so 68 to 78 filled
        // columns pass. Row 0 needs 0 to 5, and 100 % needs about 198.
        EXPECT_NEAR(filled, full * c.percent / 100, 5) << "filled columns";
        // The label lies inside the cell, across it rather than up it, about its middle.
        ASSERT_FALSE(ink.isEmpty()) << "no label";
        EXPECT_GT(ink.width(), ink.height());
        // The cell's centre x is (40+239)/2 = 139, and the tolerance is 200/8 = 25 pixels.
        EXPECT_NEAR(ink.center().x(), p.cell.center().x(), p.cell.width() / 8);
    }
}

TEST(TransferDelegates, PercentCellThatIsNoPercentageIsPlainText) {
    // A leading space is accepted and values above 100 are clamped to 100. Anything that is not a
    // number before " %" gives -1, which the test name treats as plain text.
    EXPECT_EQ(TPercentDelegate::PercentOf("37 %"), 37);
    EXPECT_EQ(TPercentDelegate::PercentOf(" 0 %"), 0);
    EXPECT_EQ(TPercentDelegate::PercentOf("140 %"), 100);
    EXPECT_EQ(TPercentDelegate::PercentOf("Queued..."), -1);
    EXPECT_EQ(TPercentDelegate::PercentOf(""), -1);
    EXPECT_EQ(TPercentDelegate::PercentOf("x %"), -1);
}

TEST(TransferDelegates, APathTooLongForItsCellKeepsTheFileNameAndDropsFolders) {
    // Every width below is derived from these metrics, so the cases hold whatever the default
    // font's size.
    const QFontMetrics fm(QFont{});
    const QString name = "Golden Hour.mp3";
    const struct {
        QString path;
        int width;
        QString expected; // "" when only the rules below are checked
    } cases[] = {
        {"/home/ann/Music/" + name, 10000, "/home/ann/Music/" + name}, // fits: as it is
        {"/home/ann/Music/Albums/Summer/" + name, fm.horizontalAdvance("\u2026/Summer/" + name),
         "\u2026/Summer/" + name},
        {"\\d\\shared\\very long folder name\\" + name, fm.horizontalAdvance(name) + 30, ""},
        {"/home/ann/Music/" + name, fm.horizontalAdvance(name) / 2, ""}, // not even the name fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The width is set to exactly the advance of "…/Summer/" plus the name, so only the last
        // folder can stay. The backslash case and the half-name case are checked only by the
        // general rules.
        const QString shown = TPathDelegate::ElidePath(c.path, fm, c.width);
        EXPECT_LE(fm.horizontalAdvance(shown), c.width);
        if (!c.expected.isEmpty()) EXPECT_EQ(shown, c.expected);
        // When the name fits, it is kept whole, and the result is either the unchanged path or an
        // ellipsis followed by trailing folders.
        if (fm.horizontalAdvance(name) <= c.width) {
            EXPECT_TRUE(shown.endsWith(name)) << shown.toStdString();
            EXPECT_TRUE(shown.startsWith(QChar(0x2026)) || shown == c.path) << shown.toStdString();
        } else {
            // The name is cut in its middle: its start and its end stay.
            EXPECT_TRUE(shown.startsWith("G")) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith("3")) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        }
    }
}

TEST(TransferDelegates, StateWordsAreShownInTheCurrentLanguageAndRatesInKilobytes) {
    // Language() is loaded from a fixture file; every translation in the table comes from that
    // German file.
    ASSERT_TRUE(Language().LoadCurrent(FixturePath("../data/Language/German.txt")));
    const struct {
        const char* cell;
        const char* shown;
    } cases[] = {{"Done", "Fertig"},
                 {"Aborted", "Abgebrochen"},
                 {"Queued...", "Wartet..."},
                 {"Connecting...", "Verbinde..."},
                 {"Resume Later", "Später fortsetzen"},
                 {"Done, damaged at 63 %", "Fertig, beschädigt bei 63 %"},
                 {"Done, 128 kb/s, listed as 320", "Fertig, 128 kb/s, angegeben als 320"},
                 {"Done, damaged at 6x %", "Done, damaged at 6x %"},
                 // A rate counts kilobytes: kB/s, while the bit rate of a song stays kb/s.
                 {"12.50 kb/s", "12.50 kB/s"},
                 {"0.0 kb/s", "0.0 kB/s"},
                 {"12.50 kb/sec", "12.50 kb/sec"},
                 {"", ""}};
    // Only well-formed state phrases are translated: "6x" keeps the damaged line in English. Only
    // the "kb/s" spelling turns into "kB/s", so "kb/sec" and the empty cell stay as they are.
    for (const auto& c : cases)
        EXPECT_EQ(TStateDelegate::Translated(QString::fromUtf8(c.cell)), QString::fromUtf8(c.shown))
            << c.cell;
    // Loading English again stops the German words from staying current after this test.
    ASSERT_TRUE(Language().LoadCurrent(FixturePath("../data/Language/English.txt")));
    EXPECT_EQ(TStateDelegate::Translated("Done"), "Done");
}

TEST(TransferDelegates, ACheckVerdictSaysWhereAndWhatIsWrong) {
    const struct {
        const char* verdict;
        const char* complaint; // "" for no mark
    } cases[] = {{"damaged 63", "broken frames from 63 %"},
                 {"damaged 0", "broken frames from 0 %"},
                 {"bitrate 128 320", "listed 320 kb/s, is 128"},
                 {"bitrate 192 128", "listed 128 kb/s, is 192"},
                 {"ok", ""},
                 {"unchecked", ""},
                 {"", ""},
                 {"damaged", ""},
                 {"damaged x", ""},
                 {"bitrate 128", ""},
                 {"bitrate a b", ""}};
    // "damaged N" names N as the point where the frames break. "bitrate A B" reads as listed B,
    // actual A; for example "bitrate 128 320" gives "listed 320 kb/s, is 128". A missing or
    // non-numeric field gives no complaint.
    for (const auto& c : cases)
        EXPECT_EQ(TStateDelegate::Complaint(c.verdict), QString::fromLatin1(c.complaint))
            << c.verdict;
}

// Pixels of a painted cell in the mark's colour (its text), and pixels that are neither the
// cell's base nor ink of any kind near the cell's left end (an icon).
struct MarkPixels {
    // Pixels within 40 of the mark colour on each of the red, green and blue channels.
    int marked = 0;
    // Non-white pixels in a strip iconSide + 6 columns wide at the cell's left end; the exact
    // comparison works because the cell is painted onto white.
    int iconArea = 0;
};

MarkPixels CountMarks(const Painted& p, const QColor& mark, int iconSide) {
    MarkPixels out;
    for (int y = p.cell.top(); y <= p.cell.bottom(); ++y)
        for (int x = p.cell.left(); x <= p.cell.right(); ++x) {
            const QColor c = p.image.pixelColor(x, y);
            if (qAbs(c.red() - mark.red()) < 40 && qAbs(c.green() - mark.green()) < 40 &&
                qAbs(c.blue() - mark.blue()) < 40)
                ++out.marked;
            if (x < p.cell.left() + iconSide + 6 && c != QColor(Qt::white)) ++out.iconArea;
        }
    return out;
}

TEST(TransferDelegates, ADamagedSongsStateHasTheMarksColourAnIconAndAToolTip) {
    TTransferListModel model({"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]"});
    model.AddRow({"/music/a.mp3", "1000", "100 %", "DSL", ""});
    model.AddRow({"/music/b.mp3", "1000", "100 %", "DSL", ""});
    model.AddRow({"/music/c.mp3", "1000", "100 %", "DSL", "Done, damaged at 63 %"});
    // Looked up by row; QList::value gives an empty string past the end. Row 0 is damaged with an
    // empty cell, so only an icon can appear there.
    const QStringList verdicts = {"damaged 63", "ok", "damaged 63"};
    QTreeView view;
    view.setModel(&model);
    // The view is the delegate's parent, so the view frees it.
    auto* delegate = new TStateDelegate(&view, [&](int row) { return verdicts.value(row); });
    view.setItemDelegateForColumn(TTcpDownload::ColRate, delegate);
    // The icon is expected to be one small-icon side wide; the thresholds below are in these
    // units.
    const int side = view.style()->pixelMetric(QStyle::PM_SmallIconSize);

    // An empty state cell shows nothing but the icon: a damaged row's has one, a sound row's not.
    QPalette palette;
    palette.setColor(QPalette::Base, Qt::white);
    const QColor mark = TStateDelegate::MarkColour(palette);
    auto paint = [&](int row) {
        Painted p{QImage(320, 80, QImage::Format_ARGB32), QRect(40, 30, 260, 22)};
        p.image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.widget = &view;
        option.rect = p.cell;
        option.palette = palette;
        // Black text makes the mark colour distinguishable from ordinary text, which the check at
        // 250 confirms.
        option.palette.setColor(QPalette::Text, Qt::black);
        option.state |= QStyle::State_Enabled;
        QPainter painter(&p.image);
        delegate->paint(&painter, option, model.index(row, TTcpDownload::ColRate));
        return p;
    };
    // A damaged row needs more non-white pixels in the icon strip than one icon side, while a
    // sound row's empty cell must leave the strip pure white.
    EXPECT_GT(CountMarks(paint(0), mark, side).iconArea, side) << "no icon on a damaged row";
    EXPECT_EQ(CountMarks(paint(1), mark, side).iconArea, 0) << "an icon on a sound row";
    // The text of a damaged row's state is in the mark's colour.
    EXPECT_GT(CountMarks(paint(2), mark, side).marked, 10);
    EXPECT_NE(mark, palette.color(QPalette::Text));

    // The cell asks for room for the icon beside its whole text.
    QStyleOptionViewItem option;
    option.initFrom(view.viewport());
    option.widget = &view;
    const QModelIndex damaged = model.index(2, TTcpDownload::ColRate);
    // The size hint must cover the whole text plus the icon's side, so the text is never pushed
    // out by the icon.
    EXPECT_GE(delegate->sizeHint(option, damaged).width(),
              view.fontMetrics().horizontalAdvance("Done, damaged at 63 %") + side);

    // The tool tip says where and what; a sound row has none of its own.
    EXPECT_EQ(delegate->ComplaintAt(damaged), "broken frames from 63 %");
    EXPECT_EQ(delegate->ComplaintAt(model.index(1, TTcpDownload::ColRate)), "");
    // A tool tip needs an exposed view with real geometry for visualRect to map the point.
    view.resize(600, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QPoint at = view.visualRect(damaged).center();
    // Built as the view would receive it, with viewport coordinates and their global equivalent,
    // and sent to the viewport where item tool tips are handled.
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "broken frames from 63 %");
    // Hides the tip so it does not stay on screen after the test.
    QToolTip::hideText();
}

} // namespace
