/*
 * Builds the program's icon by painting the same quaver-on-tile picture into square pixmaps of
 * eight sizes and collecting them in one QIcon, so the desktop can pick the closest size instead
 * of scaling one image.
 */
#include "gui/QuaverIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap Draw(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // All drawing below uses a 64-by-64 design grid that this scale maps onto the pixmap; for
    // example, size 16 gives a factor of 0.25, so the tile's 2-unit margin becomes half a pixel.
    p.scale(size / 64.0, size / 64.0);
    // Tile.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(52, 120, 200));
    tile.setColorAt(1, QColor(24, 64, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    // Note head, stem and flag.
    p.setBrush(Qt::white);
    p.save();
    p.translate(24, 46);
    p.rotate(-25);
    p.drawEllipse(QRectF(-10, -7, 20, 14));
    p.restore();
    p.drawRect(QRectF(31, 12, 4, 34));
    QPainterPath flag;
    flag.moveTo(35, 12);
    flag.cubicTo(38, 20, 50, 22, 46, 36);
    flag.cubicTo(46, 28, 40, 25, 35, 24);
    flag.closeSubpath();
    p.drawPath(flag);
    return pm;
}

} // namespace

QIcon QuaverIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(Draw(size));
    return icon;
}
