/*
 * Parses a screen size given as text, and adds or removes a platform screen of that size through
 * Qt's window system interface.
 */
#include "viewerscreen.h"

#include <QtCore/QRegularExpression>
#include <qpa/qwindowsysteminterface.h>

bool ViewerScreen::parseSize(const QString &text, QSize *size, QString *error)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,5})x([0-9]{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    // Five digits at most keep toInt() from overflowing. Text that does not match becomes 0 and
    // fails the range check, as 0x600 and 20000x600 do; *size is written only on success.
    const int width = match.hasMatch() ? match.captured(1).toInt() : 0;
    const int height = match.hasMatch() ? match.captured(2).toInt() : 0;
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
        *error = QStringLiteral("--screen-size needs WIDTHxHEIGHT in pixels, each 1 to 16384, "
                                "not \"%1\"")
                     .arg(text);
        return false;
    }
    *size = QSize(width, height);
    return true;
}

ViewerScreen *ViewerScreen::add(const QSize &size)
{
    auto *screen = new ViewerScreen(size);
    // The framework owns the screen from here on, so the returned pointer must not be used after
    // remove().
    QWindowSystemInterface::handleScreenAdded(screen, true);
    return screen;
}

void ViewerScreen::remove(ViewerScreen *screen)
{
    // The framework deletes the screen and moves its windows to the screen that remains.
    QWindowSystemInterface::handleScreenRemoved(screen);
}
