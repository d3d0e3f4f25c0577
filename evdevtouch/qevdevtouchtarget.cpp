/*
 * Works out the native-pixel rectangle that touches map onto and hands it from the GUI thread to
 * readers on other threads. Once follow() has connected the application's signals, a screen or
 * focus window change runs update(), which first extends the set of watched objects, then
 * recomputes the target and publishes it if it differs. Readers share with update() the
 * mutex-guarded rectangle and a version counter. The counter lets refresh() return without locking
 * while nothing has changed.
 */
#include "qevdevtouchtarget_p.h"

#include <QtCore/QMutexLocker>
#include <QtGui/QGuiApplication>
#include <QtGui/private/qhighdpiscaling_p.h>

#include <algorithm>

QEvdevTouchTarget::QEvdevTouchTarget(bool forceWindow, const QString &screenName, QObject *parent)
    : QObject(parent)
    , forceWindow(forceWindow)
    , name(screenName)
{ }

// Call this once: the connections go to lambdas, which Qt cannot deduplicate, so a second call
// would run update() twice per signal. Without an application object nothing is connected and the
// target stays null.
void QEvdevTouchTarget::follow()
{
    if (!qGuiApp)
        return;
    const auto updateTarget = [this]() { update(); };
    connect(qGuiApp, &QGuiApplication::screenAdded, this, updateTarget);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, updateTarget);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, updateTarget);
    if (forceWindow)
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, updateTarget);
    update();
}

void QEvdevTouchTarget::update()
{
    watchScreens();
    if (forceWindow)
        watchFocusWindow();
    const QRect target = compute(forceWindow, name, &screen);
    // Stored before the equality check below, so a change in scaling is recorded even when the
    // rectangle stays the same.
    scaled.storeRelease(QHighDpiScaling::isActive());
    {
        QMutexLocker locker(&lock);
        if (target == published)
            return;
        published = target;
        publishedVersion.storeRelease(publishedVersion.loadRelaxed() + 1);
    }
    // Emitted after the locker's scope has ended: the mutex is not recursive, so a directly
    // connected slot calling current() would otherwise deadlock.
    emit changed();
}

void QEvdevTouchTarget::watchScreens()
{
    // Every screen's geometry and scale can move the target, and screens come and go.
    watchedScreens.erase(std::remove_if(watchedScreens.begin(), watchedScreens.end(),
                             [](const QPointer<QScreen> &s) { return s.isNull(); }),
        watchedScreens.end());
    const auto updateTarget = [this]() { update(); };
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *s : screens) {
        if (watchedScreens.contains(s))
            continue;
        watchedScreens.append(s);
        connect(s, &QScreen::geometryChanged, this, updateTarget);
        connect(s, &QScreen::logicalDotsPerInchChanged, this, updateTarget);
        connect(s, &QScreen::physicalDotsPerInchChanged, this, updateTarget);
    }
}

void QEvdevTouchTarget::watchFocusWindow()
{
    QWindow *focus = QGuiApplication::focusWindow();
    if (focus == window)
        return;
    // Drops the old window's connections to this object; those from screens and the application
    // have other senders and stay.
    if (window)
        disconnect(window, nullptr, this, nullptr);
    window = focus;
    if (!focus)
        return;
    const auto updateTarget = [this]() { update(); };
    connect(focus, &QWindow::xChanged, this, updateTarget);
    connect(focus, &QWindow::yChanged, this, updateTarget);
    connect(focus, &QWindow::widthChanged, this, updateTarget);
    connect(focus, &QWindow::heightChanged, this, updateTarget);
    connect(focus, &QWindow::screenChanged, this, updateTarget);
}

namespace {

// The named screen when there is one, else the primary screen.
QScreen *targetScreen(const QString &screenName, QPointer<QScreen> &named)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    // The application hears of a screen's removal while the screen is still an object.
    if (named && !screens.contains(named))
        named.clear();
    // A name that matches no screen is searched for again on each call, so a screen that appears
    // later replaces the primary one.
    if (!screenName.isEmpty() && !named) {
        for (QScreen *candidate : screens) {
            if (candidate->name() == screenName) {
                named = candidate;
                break;
            }
        }
    }
    if (!screenName.isEmpty() && named)
        return named;
    return QGuiApplication::primaryScreen();
}

} // namespace

QRect QEvdevTouchTarget::compute(
    bool forceWindow, const QString &screenName, QPointer<QScreen> *cache)
{
    QRect geometry;
    QHighDpiScaling::ScaleAndOrigin scaling;
    if (forceWindow) {
        QWindow *window = QGuiApplication::focusWindow();
        if (!window)
            return QRect();
        geometry = window->geometry();
        scaling = QHighDpiScaling::scaleAndOrigin(window);
    } else {
        QPointer<QScreen> lookup;
        QScreen *target = targetScreen(screenName, cache ? *cache : lookup);
        if (!target)
            return QRect();
        geometry = target->geometry();
        scaling = QHighDpiScaling::scaleAndOrigin(target);
    }
    // The origin is the fixed point of the scaling. With origin x 1920, factor 2, left 1920 and
    // width 960, the result starts at 1920 and is 959 * 2 + 1 = 1919 wide; its last pixel, 3838,
    // maps back to logical 2879, the screen's last column.
    const QPoint origin = scaling.origin;
    const qreal factor = scaling.factor;
    // Points go from left to left + width - 1. Scaled, the last one is the last logical pixel's
    // native position, not the native pixel beyond it, which the window system would round to
    // the logical pixel off the screen's edge, where no window takes the touch.
    return QRect(qRound((geometry.left() - origin.x()) * factor) + origin.x(),
        qRound((geometry.top() - origin.y()) * factor) + origin.y(),
        qRound((geometry.width() - 1) * factor) + 1, qRound((geometry.height() - 1) * factor) + 1);
}

QRect QEvdevTouchTarget::current() const
{
    QMutexLocker locker(&lock);
    return published;
}

void QEvdevTouchTarget::refresh(QRect *cached, quint64 *version) const
{
    if (publishedVersion.loadAcquire() == *version)
        return;
    // The version is read again under the lock, so it belongs to the rectangle copied even if
    // another update came in after the check.
    QMutexLocker locker(&lock);
    *cached = published;
    *version = publishedVersion.loadRelaxed();
}
