#ifndef TOUCHSCENE_H
#define TOUCHSCENE_H

#include "viewertouch.h"
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointF>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtGui/QColor>

class QPainter;

// What the viewer shows: one trail per finger (a new one each time an id is pressed), the
// current disc of every held point and a fading ring where a point was released. Painting
// takes a painter and a size only, so the window and a snapshot image draw the same picture.
class TouchScene
{
public:
    void addPoints(const QList<ViewerTouch::Point> &points, qint64 nowMs);
    void setDeviceName(const QString &name) { deviceName = name; }

    void paint(QPainter *painter, const QSizeF &size, qint64 nowMs) const;
    // True while a released point is still fading: the window keeps repainting until then.
    bool isAnimating(qint64 nowMs) const;

    int trailCount() const { return trails.size(); }

    static QColor colourForId(int id);

private:
    struct Trail
    {
        int id = 0;
        QVector<QPointF> points;
        qreal pressure = 0;
        bool held = true;
        qint64 releasedAt = 0;
    };

    qreal fade(const Trail &trail, qint64 nowMs) const;
    void paintBackground(QPainter *painter, const QSizeF &size) const;
    void paintTrail(QPainter *painter, const Trail &trail, qint64 nowMs) const;
    void paintDisc(QPainter *painter, const Trail &trail, qint64 nowMs) const;
    void paintCaption(QPainter *painter, const QSizeF &size) const;

    QVector<Trail> trails;
    QHash<int, int> heldTrail; // touch point id -> index in trails
    QString deviceName;
    int eventCount = 0;
};

#endif
