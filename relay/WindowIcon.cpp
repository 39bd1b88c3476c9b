#include "WindowIcon.h"

#include <QPainter>
#include <QPixmap>

namespace WindowIcon {

QPixmap draw(int size)
{
    return QPixmap::fromImage(image(size));
}

QImage image(int size)
{
    QImage pixmap(size, size, QImage::Format_ARGB32_Premultiplied);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const qreal unit = size / 16.0;
    const QColor face(192, 192, 192);
    const QColor shade(128, 128, 128);
    const QRectF left(0.5 * unit, 1.5 * unit, 6 * unit, 5 * unit);
    const QRectF right(9.5 * unit, 9.5 * unit, 6 * unit, 5 * unit);

    // The lines first, so that the boxes sit on top of their ends.
    QPen line(Qt::black, std::max<qreal>(1.0, unit));
    line.setCapStyle(Qt::FlatCap);
    painter.setPen(line);
    const qreal midX = 8 * unit;
    painter.drawLine(QPointF(left.right(), left.center().y()), QPointF(midX, left.center().y()));
    painter.drawLine(QPointF(midX, left.center().y()), QPointF(midX, right.center().y()));
    painter.drawLine(QPointF(midX, right.center().y()), QPointF(right.left(), right.center().y()));

    painter.setPen(QPen(shade, std::max<qreal>(1.0, unit * 0.75)));
    for (const QRectF &box : {left, right}) {
        painter.fillRect(box, face);
        painter.drawRect(box);
    }
    painter.end();
    return pixmap;
}

QIcon create()
{
    QIcon icon;
    icon.addPixmap(draw(32));
    icon.addPixmap(draw(16));
    return icon;
}

} // namespace WindowIcon
