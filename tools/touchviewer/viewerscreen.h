#ifndef VIEWERSCREEN_H
#define VIEWERSCREEN_H

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/qpa/qplatformscreen.h>

// A primary screen of a chosen size, for the offscreen platform, whose own screen is always
// 800x600: with it the touches land, and the snapshot is drawn, in the panel's proportions.
class ViewerScreen : public QPlatformScreen
{
public:
    // "WxH", each 1..16384; false, with the reason, for anything else.
    static bool parseSize(const QString &text, QSize *size, QString *error);

    // Adds a screen of that size as the primary one; remove() takes it away again.
    static ViewerScreen *add(const QSize &size);
    static void remove(ViewerScreen *screen);

    QRect geometry() const override { return QRect(QPoint(0, 0), screenSize); }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_RGB32; }
    QString name() const override { return QStringLiteral("touchviewer"); }

private:
    explicit ViewerScreen(const QSize &size)
        : screenSize(size)
    { }

    QSize screenSize;
};

#endif
