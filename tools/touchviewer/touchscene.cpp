/*
 * Keeps the recent touch strokes and paints them with discs, rings and captions. addPoints is what
 * changes the trails: it sorts each point of an event into a trail through heldTrail, which maps
 * the framework's full id to an index in trails and drops the entry on release. Painting is const
 * and works from that state and the time passed in. The times given to addPoints, paint and
 * isAnimating are compared with each other, so they must come from one clock.
 */
#include "touchscene.h"
#include "touchlog.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include <cmath>

namespace {

// Bounds that keep a viewer left running on a board for days from growing without end.
constexpr int maxTrails = 64;
constexpr int maxTrailPoints = 20000;
constexpr qint64 fadeMs = 1500;
constexpr qreal ghostOpacity = 0.3; // a released point never fades out completely
constexpr qreal gridStep = 40;

} // namespace

// Ids 1, 2 and 3 get hues of about 0.20, 0.82 and 0.43. Negative ids are treated as 0, because
// fmod would keep the minus sign and a hue must lie in 0..1.
QColor TouchScene::colourForId(int id)
{
    // Golden-ratio steps around the hue circle keep neighbouring ids far apart in colour.
    const double hue = std::fmod(0.58 + 0.618033988749895 * double(qMax(id, 0)), 1.0);
    return QColor::fromHsvF(hue, 0.62, 1.0);
}

void TouchScene::addPoints(const QList<ViewerTouch::Point> &points, qint64 nowMs)
{
    ++eventCount;
    for (const ViewerTouch::Point &point : points) {
        const QPointF position = ViewerTouch::screenPosition(point);
        auto held = heldTrail.find(point.id());
        // An id without an entry gets a trail even when it was not just pressed: its trail may
        // have been evicted below while the finger stayed down.
        if (ViewerTouch::state(point) == Qt::TouchPointPressed || held == heldTrail.end()) {
            // A second press of an id still held ends its old trail; insert() below then points
            // the id at the new one.
            if (held != heldTrail.end())
                trails[*held].held = false;
            // Removing the first trail moves the others down by one, so the stored indexes drop by
            // one too. An entry that pointed at index 0 reaches -1 and is erased. Without this,
            // held ids would go on writing into the wrong trails.
            if (trails.size() >= maxTrails) {
                trails.removeFirst();
                for (auto it = heldTrail.begin(); it != heldTrail.end();) {
                    if (--it.value() < 0)
                        it = heldTrail.erase(it);
                    else
                        ++it;
                }
            }
            Trail trail;
            trail.id = TouchLog::pointNumber(point.id());
            trails.append(trail);
            // The erase above can leave held invalid, so it is set again from insert(), at the
            // index of the trail just appended.
            held = heldTrail.insert(point.id(), trails.size() - 1);
        }
        // The reference is taken only after the append, which may move the elements in memory.
        Trail &trail = trails[*held];
        // A point that has not moved adds nothing, so a resting finger does not use up the trail's
        // points.
        if (trail.points.isEmpty() || trail.points.constLast() != position) {
            if (trail.points.size() >= maxTrailPoints)
                trail.points.removeFirst();
            trail.points.append(position);
        }
        // A released point reports no pressure; its ring keeps the size it had when held.
        if (ViewerTouch::state(point) != Qt::TouchPointReleased)
            trail.pressure = qBound<qreal>(0, point.pressure(), 1);
        if (ViewerTouch::state(point) == Qt::TouchPointReleased) {
            trail.held = false;
            trail.releasedAt = nowMs;
            heldTrail.erase(held);
        }
    }
}

// Opacity falls in a straight line from 1 to ghostOpacity over fadeMs: 750 ms after the release
// left is 0.5, which gives 0.3 + 0.7 * 0.5 = 0.65. The clamp holds it at 0.3 from 1500 ms on.
qreal TouchScene::fade(const Trail &trail, qint64 nowMs) const
{
    if (trail.held)
        return 1;
    const qreal left = 1 - qreal(nowMs - trail.releasedAt) / fadeMs;
    return ghostOpacity + (1 - ghostOpacity) * qBound<qreal>(0, left, 1);
}

bool TouchScene::isAnimating(qint64 nowMs) const
{
    for (const Trail &trail : trails) {
        // Held trails do not count, as time alone does not change their look. The limit has to
        // match the one in fade(), or repainting would stop too early or run on for nothing.
        if (!trail.held && nowMs - trail.releasedAt < fadeMs)
            return true;
    }
    return false;
}

void TouchScene::paint(QPainter *painter, const QSizeF &size, qint64 nowMs) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    paintBackground(painter, size);
    // Released rings under the trails, so that a short stroke still shows inside its ring;
    // held discs on top, so that no trail crosses a live label.
    for (const Trail &trail : trails) {
        if (!trail.held)
            paintDisc(painter, trail, nowMs);
    }
    for (const Trail &trail : trails)
        paintTrail(painter, trail, nowMs);
    for (const Trail &trail : trails) {
        if (trail.held)
            paintDisc(painter, trail, nowMs);
    }
    paintCaption(painter, size);
    painter->restore();
}

void TouchScene::paintBackground(QPainter *painter, const QSizeF &size) const
{
    QLinearGradient background(0, 0, 0, size.height());
    background.setColorAt(0, QColor(0x12, 0x16, 0x1d));
    background.setColorAt(1, QColor(0x0a, 0x0c, 0x10));
    painter->fillRect(QRectF(QPointF(0, 0), size), background);

    const QColor minor(255, 255, 255, 12);
    const QColor major(255, 255, 255, 26);
    // Lines are 40 px apart and every fifth, so every 200 px, is brighter. The half pixel centres
    // a 1 px line on a pixel row or column, which keeps it sharp under antialiasing.
    for (int i = 0; i * gridStep < size.width(); ++i) {
        painter->setPen(QPen(i % 5 ? minor : major, 1));
        painter->drawLine(
            QPointF(i * gridStep + 0.5, 0), QPointF(i * gridStep + 0.5, size.height()));
    }
    for (int i = 0; i * gridStep < size.height(); ++i) {
        painter->setPen(QPen(i % 5 ? minor : major, 1));
        painter->drawLine(
            QPointF(0, i * gridStep + 0.5), QPointF(size.width(), i * gridStep + 0.5));
    }
}

void TouchScene::paintTrail(QPainter *painter, const Trail &trail, qint64 nowMs) const
{
    if (trail.points.isEmpty())
        return;
    // A stroke stays more visible than its ring: once faded it settles at 0.45 + 0.55 * 0.3 =
    // 0.615. The opacity goes into the colours here, so the painter's own opacity must be 1 on
    // entry.
    const qreal opacity = trail.held ? 1.0 : 0.45 + 0.55 * fade(trail, nowMs);
    QColor colour = colourForId(trail.id);
    QColor glow = colour;
    glow.setAlphaF(0.18 * opacity);
    colour.setAlphaF(0.9 * opacity);

    painter->setBrush(Qt::NoBrush);
    if (trail.points.size() > 1) {
        painter->setPen(QPen(glow, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawPolyline(trail.points.constData(), trail.points.size());
        painter->setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawPolyline(trail.points.constData(), trail.points.size());
    }
    // Where the finger came down: a small hollow dot.
    painter->setPen(QPen(colour, 2));
    painter->drawEllipse(trail.points.constFirst(), 4, 4);
}

void TouchScene::paintDisc(QPainter *painter, const Trail &trail, qint64 nowMs) const
{
    if (trail.points.isEmpty())
        return;
    const QPointF centre = trail.points.constLast();
    const qreal opacity = fade(trail, nowMs);
    // Pressure is kept within 0..1 by addPoints, so the radius runs from 12 to 32 px; 0.5 gives
    // 22.
    const qreal radius = 12 + 20 * trail.pressure;
    QColor colour = colourForId(trail.id);

    painter->setOpacity(opacity);
    if (trail.held) {
        QRadialGradient fill(centre, radius);
        QColor inner = colour;
        inner.setAlphaF(0.85);
        QColor outer = colour;
        outer.setAlphaF(0.35);
        fill.setColorAt(0, inner);
        fill.setColorAt(1, outer);
        painter->setBrush(fill);
        painter->setPen(QPen(QColor(255, 255, 255, 200), 2));
    } else {
        // Mostly background, so the stroke drawn over it stays easy to follow.
        QColor ghost = QColor(0x12, 0x16, 0x1d);
        // Four parts background to one part trail colour: a red of 255 becomes (18 * 4 + 255) / 5
        // = 65.
        ghost = QColor((ghost.red() * 4 + colour.red()) / 5,
            (ghost.green() * 4 + colour.green()) / 5, (ghost.blue() * 4 + colour.blue()) / 5, 215);
        painter->setBrush(ghost);
        painter->setPen(QPen(colour, 2, Qt::DashLine));
    }
    painter->drawEllipse(centre, radius, radius);

    // A held point carries its id inside; a released one beside the ring, clear of its stroke.
    QFont font = painter->font();
    font.setBold(true);
    font.setPixelSize(trail.held ? 16 : 13);
    painter->setFont(font);
    const QString id = QString::number(trail.id);
    QPointF text(centre.x() + radius + 6, centre.y() + 4);
    if (trail.held) {
        painter->setPen(QColor(0x10, 0x12, 0x18));
        const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        painter->drawText(box, Qt::AlignCenter, id);
    } else {
        painter->setPen(colour);
        painter->drawText(text, id);
        // Measured while font is still the bold 13 px one the id was drawn in, so the coordinates
        // start 6 px after it. Beside a held disc they start right at the edge gap instead.
        text.rx() += QFontMetricsF(font).horizontalAdvance(id) + 6;
    }

    font.setBold(false);
    font.setPixelSize(11);
    painter->setFont(font);
    painter->setPen(QColor(0xc8, 0xcc, 0xd4));
    const QString coordinates = QStringLiteral("%1, %2").arg(
        QString::number(centre.x(), 'f', 0), QString::number(centre.y(), 'f', 0));
    painter->drawText(text, coordinates);
    // Puts back full opacity, which the trails, the next discs and the caption count on.
    painter->setOpacity(1);
}

void TouchScene::paintCaption(QPainter *painter, const QSizeF &size) const
{
    QFont font = painter->font();
    font.setBold(false);
    font.setPixelSize(13);
    painter->setFont(font);
    painter->setPen(QColor(0x8a, 0x92, 0xa0));
    const QString device
        = deviceName.isEmpty() ? QStringLiteral("waiting for touches") : deviceName;
    // The event number counts calls of addPoints, so an event with several points adds one.
    painter->drawText(QPointF(12, 22),
        QStringLiteral("evdevtouch  \u00b7  %1  \u00b7  %2 events  \u00b7  %3 touches")
            .arg(device)
            .arg(eventCount)
            .arg(trails.size()));
    font.setPixelSize(11);
    painter->setFont(font);
    painter->setPen(QColor(0x5c, 0x64, 0x70));
    painter->drawText(QPointF(12, size.height() - 12),
        QStringLiteral("disc: held point, size = pressure   dashed ring: released   "
                       "dot: where the finger came down"));
}
