/*
 * Supplies button icons, taken from the desktop theme where it can provide one and otherwise
 * painted here. The theme is asked by name first, then for a symbolic variant, and the fallback
 * paints the picture with QPainter at normal and double pixel density. Shapes are given as
 * fractions of the target rectangle, so one description serves any size.
 */
#include "buttonpictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ostrelo::widgets {
namespace {

// Without a default case, a compiler can warn when a picture is added to the enum but not here.
const char *themeName(Picture p)
{
    switch (p) {
    case Picture::Open: return "document-open";
    case Picture::Save: return "document-save";
    case Picture::Delete: return "edit-delete";
    case Picture::Clear: return "edit-clear";
    case Picture::Refresh: return "view-refresh";
    case Picture::Connect: return "network-connect";
    case Picture::Ok: return "dialog-ok";
    case Picture::Cancel: return "dialog-cancel";
    }
    return "";
}

void drawPicture(QPainter &p, Picture which, const QRectF &r)
{
    const qreal w = r.width(), h = r.height();
    // Maps fractions of the rectangle to painter coordinates: in a 16 by 16 rectangle at the
    // origin, at(0.5, 0.25) is the point (8, 4).
    auto at = [&](qreal x, qreal y) { return QPointF(r.left() + x * w, r.top() + y * h); };
    p.setRenderHint(QPainter::Antialiasing);
    switch (which) {
    case Picture::Open: {
        // An opened folder.
        p.setPen(QPen(QColor(140, 100, 20), 1));
        p.setBrush(QColor(240, 200, 80));
        QPainterPath back;
        back.moveTo(at(0.06, 0.25));
        back.lineTo(at(0.38, 0.25));
        back.lineTo(at(0.46, 0.35));
        back.lineTo(at(0.88, 0.35));
        back.lineTo(at(0.88, 0.85));
        back.lineTo(at(0.06, 0.85));
        back.closeSubpath();
        p.drawPath(back);
        // Painted after the back so that it covers the back's lower part; both shapes share the
        // bottom left corner.
        p.setBrush(QColor(255, 225, 120));
        QPainterPath front;
        front.moveTo(at(0.20, 0.48));
        front.lineTo(at(0.98, 0.48));
        front.lineTo(at(0.84, 0.85));
        front.lineTo(at(0.06, 0.85));
        front.closeSubpath();
        p.drawPath(front);
        break;
    }
    case Picture::Save: {
        // A diskette.
        p.setPen(QPen(QColor(20, 40, 110), 1));
        p.setBrush(QColor(50, 90, 190));
        p.drawRect(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
        // The white and grey parts lie on the blue body, so the body has to be painted first.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(at(0.25, 0.1), at(0.75, 0.42)));
        p.setBrush(QColor(200, 200, 200));
        p.drawRect(QRectF(at(0.28, 0.6), at(0.72, 0.9)));
        break;
    }
    // Both share one drawing, though their theme icons have different names.
    case Picture::Delete:
    case Picture::Cancel: {
        // A red cross.
        p.setPen(QPen(QColor(200, 30, 30), std::max<qreal>(2.0, w / 6.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(at(0.22, 0.22), at(0.78, 0.78));
        p.drawLine(at(0.78, 0.22), at(0.22, 0.78));
        break;
    }
    case Picture::Ok: {
        // The stroke grows with the picture but is at least 2 wide: a width of 24 gives 4, while a
        // width of 9 would give 1.5 and is raised to 2.
        p.setPen(QPen(QColor(20, 140, 40), std::max<qreal>(2.0, w / 6.0), Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(at(0.15, 0.55));
        tick.lineTo(at(0.40, 0.80));
        tick.lineTo(at(0.85, 0.22));
        p.drawPath(tick);
        break;
    }
    case Picture::Clear: {
        // A broom over a bin.
        p.setPen(QPen(QColor(90, 90, 90), 1));
        p.setBrush(QColor(190, 190, 190));
        p.drawRect(QRectF(at(0.22, 0.35), at(0.78, 0.92)));
        p.drawRect(QRectF(at(0.12, 0.22), at(0.88, 0.35)));
        p.drawRect(QRectF(at(0.40, 0.10), at(0.60, 0.22)));
        p.setPen(QPen(QColor(90, 90, 90), 1));
        // Drawn after the grey body, whose fill would otherwise cover these lines.
        for (qreal x : {0.36, 0.50, 0.64})
            p.drawLine(at(x, 0.45), at(x, 0.84));
        break;
    }
    case Picture::Refresh: {
        // Two arrows chasing each other.
        p.setPen(QPen(QColor(30, 120, 40), std::max<qreal>(2.0, w / 8.0), Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        const QRectF ring(at(0.18, 0.18), at(0.82, 0.82));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The arcs run from 30 to 180 and from 210 to 360 degrees, leaving a gap of 30 degrees on
        // the right and on the left.
        p.drawArc(ring, 30 * 16, 150 * 16);
        p.drawArc(ring, 210 * 16, 150 * 16);
        // The ring's wide pen would thicken the arrowheads, so they are filled without an outline.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(30, 120, 40));
        QPolygonF a{at(0.62, 0.04), at(0.98, 0.30), at(0.60, 0.40)};
        // The first head turned by half a circle about the centre: each coordinate is 1 minus its
        // counterpart, as 0.62 becomes 0.38. Change the two together.
        QPolygonF b{at(0.38, 0.96), at(0.02, 0.70), at(0.40, 0.60)};
        p.drawPolygon(a);
        p.drawPolygon(b);
        break;
    }
    case Picture::Connect: {
        // A plug meeting its socket.
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(QColor(230, 180, 40));
        // The corner radii are in painter units, not fractions, so they stay 2 at any picture
        // size.
        p.drawRoundedRect(QRectF(at(0.08, 0.35), at(0.48, 0.65)), 2, 2);
        p.drawLine(at(0.48, 0.42), at(0.62, 0.42));
        p.drawLine(at(0.48, 0.58), at(0.62, 0.58));
        p.setBrush(QColor(80, 130, 210));
        p.drawRoundedRect(QRectF(at(0.66, 0.30), at(0.94, 0.70)), 2, 2);
        break;
    }
    }
}

}  // namespace

QIcon ownPicture(Picture which, QSize size)
{
    QIcon icon;
    for (int scale : {1, 2}) {
        // For a size of 16 by 16 the second pass makes 32 by 32 pixels with a ratio of 2. The
        // painter still works in 16 by 16 units, so the same rectangle fits both passes.
        QPixmap pm(size * scale);
        pm.setDevicePixelRatio(scale);
        // A new pixmap's contents are undefined; clearing it also keeps the background around the
        // shapes transparent.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        drawPicture(p, which, QRectF(0, 0, size.width(), size.height()));
        // Painting has to finish before the icon takes the pixmap, which should not be copied
        // while a painter is active on it.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon buttonPicture(Picture which, QSize size)
{
    const QString name = QString::fromLatin1(themeName(which));
    QIcon themed = QIcon::fromTheme(name);
    if (themed.isNull())
        themed = QIcon::fromTheme(name + QStringLiteral("-symbolic"));
    // Listed sizes are enough to accept the theme's icon. If it lists none, the next test tries to
    // render it at the wanted size, and our own picture is used when that yields nothing.
    if (!themed.isNull() && !themed.availableSizes().isEmpty())
        return themed;
    if (!themed.isNull() && !themed.pixmap(size).isNull())
        return themed;
    return ownPicture(which, size);
}

}  // namespace ostrelo::widgets
