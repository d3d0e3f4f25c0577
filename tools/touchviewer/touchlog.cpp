/*
 * Formats touch events as single text lines that scripts can parse. formatEvent writes the time,
 * the device and the point count, then appends one formatPoint field per point; the functions keep
 * no state and leave the newline to the caller. formatDescription spells out the same format as
 * help text, so a change to a field, its order or its decimals has to be made there too.
 */
#include "touchlog.h"

namespace TouchLog {

namespace {

QString number(qreal value, int decimals)
{
    // Fixed notation with a '.', whatever the locale: the lines are meant for scripts.
    return QString::number(value, 'f', decimals);
}

QString quoted(const QString &text)
{
    QString escaped = text;
    // Backslashes go first: done after the quotes, this pass would double the backslashes just
    // added. A name a"b comes out as "a\"b".
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

// The mask keeps the low 24 bits: (2 << 24) + 3 is 33554435 and gives 3. TouchScene labels its
// trails with the same number, so a picture can be matched with the log.
int pointNumber(int id)
{
    // Qt 5 puts the touch device's number in the top 8 bits of the id; drop it, since the
    // line names the device already.
    return id & 0xffffff;
}

QString stateName(Qt::TouchPointState state)
{
    switch (state) {
    case Qt::TouchPointPressed:
        return QStringLiteral("Pressed");
    case Qt::TouchPointMoved:
        return QStringLiteral("Moved");
    case Qt::TouchPointStationary:
        return QStringLiteral("Stationary");
    case Qt::TouchPointReleased:
        return QStringLiteral("Released");
    // A value outside the four is still printed with its number, so the field is never empty: 0
    // gives State0.
    default:
        break;
    }
    return QStringLiteral("State%1").arg(int(state));
}

QString formatPoint(const ViewerTouch::Point &point)
{
    const QPointF px = ViewerTouch::screenPosition(point);
    const QPointF norm = ViewerTouch::normalizedPosition(point);
    // The framework keeps the contact area as diameters around the position.
    const QSizeF diameters = point.ellipseDiameters();
    // The corner is the position minus half the diameters: px (100,50) with diameters 20x10 prints
    // as area=(90.0,45.0 20.0x10.0).
    const QRectF area(px.x() - diameters.width() / 2, px.y() - diameters.height() / 2,
        diameters.width(), diameters.height());
    // Each arg() call fills the lowest markers still open, so the chain must follow the numbering:
    // id, state, seven strings for %3 to %9, then two for %10 and %11.
    return QStringLiteral("id=%1 %2 px=(%3,%4) norm=(%5,%6) p=%7 area=(%8,%9 %10x%11)")
        .arg(pointNumber(point.id()))
        .arg(stateName(ViewerTouch::state(point)))
        .arg(number(px.x(), 1), number(px.y(), 1), number(norm.x(), 3), number(norm.y(), 3),
            number(point.pressure(), 3), number(area.x(), 1), number(area.y(), 1))
        .arg(number(area.width(), 1), number(area.height(), 1));
}

QString formatEvent(
    double seconds, const QString &deviceName, const QList<ViewerTouch::Point> &points)
{
    QString line = QStringLiteral("t=%1 dev=%2 n=%3")
                       .arg(number(seconds, 3), quoted(deviceName))
                       .arg(points.size());
    // With no points the line ends after n=0.
    for (const ViewerTouch::Point &point : points)
        line += QLatin1String(" | ") + formatPoint(point);
    return line;
}

QString formatDescription()
{
    return QStringLiteral(
        "Standard output: one line per touch event, as the plugin delivered it:\n"
        "  t=SECONDS dev=\"NAME\" n=COUNT | id=ID STATE px=(X,Y) norm=(NX,NY) p=P "
        "area=(X,Y WxH) | ...\n"
        "  t      seconds since the first touch event (3 decimals)\n"
        "  dev    name of the touch device, in double quotes (\\\" and \\\\ escaped)\n"
        "  n      number of points; then one ' | '-separated field per point:\n"
        "  id     the point's TouchPoint::id() without the device's number: Qt 5 gives the\n"
        "         application (device number << 24) + n, n counting the points pressed since\n"
        "         none was held, from 1; this is n (dev names the device)\n"
        "  STATE  Pressed, Moved, Stationary or Released\n"
        "  px     position in screen pixels (1 decimal)\n"
        "  norm   normalized position in the device's 0..1 space, after rotation and "
        "inversion (3 decimals)\n"
        "  p      normalized pressure 0..1 (3 decimals)\n"
        "  area   contact rectangle in screen pixels: top-left corner, then width x height\n"
        "Numbers always use '.' as decimal point. Other messages go to standard error; "
        "the last line\n"
        "on standard output after a snapshot is 'snapshot: PATH'.");
}

} // namespace TouchLog
