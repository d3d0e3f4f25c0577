#ifndef QEVDEVTOUCHTARGET_P_H
#define QEVDEVTOUCHTARGET_P_H

#include <QtCore/QAtomicInteger>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QScreen>
#include <QtGui/QWindow>

// The rectangle in native pixels that a device's touches map onto. The GUI thread works it out
// again whenever screens, their geometry or scale, or the focus window change, and publishes it
// as a plain value. The handler thread reads only that value: it never touches a QScreen or a
// QWindow, which the GUI thread may delete at any moment.
class QEvdevTouchTarget : public QObject
{
    Q_OBJECT
public:
    QEvdevTouchTarget(bool forceWindow, const QString &screenName, QObject *parent = nullptr);

    // GUI thread: starts following the screens and the focus window, and publishes the target.
    void follow();

    // Any thread: the published target, null when there is none.
    QRect current() const;
    // Any thread, for a caller asking every frame: brings *cached up to date only when the
    // target changed since *version, so that a steady target costs no lock.
    void refresh(QRect *cached, quint64 *version) const;
    const QString &screenName() const { return name; }
    // Any thread: the framework scales between native and device-independent pixels. Its touch
    // events then look up a screen wherever they are made, which only the GUI thread may.
    bool isScaled() const { return scaled.loadAcquire(); }

    // GUI thread: the target of the focus window (forceWindow) or of the named screen, else the
    // primary screen. cache keeps the named screen between calls.
    static QRect compute(
        bool forceWindow, const QString &screenName, QPointer<QScreen> *cache = nullptr);

signals:
    // GUI thread: the published target changed.
    void changed();

private:
    void update();
    void watchScreens();
    void watchFocusWindow();

    const bool forceWindow;
    const QString name;

    // GUI thread only.
    QPointer<QScreen> screen;
    QPointer<QWindow> window;
    QList<QPointer<QScreen>> watchedScreens;

    mutable QMutex lock;
    QRect published;
    // Counts the changes of published. Written under lock; read without it to skip the lock.
    QAtomicInteger<quint64> publishedVersion = 0;
    // Written with published; true until the GUI thread has looked.
    QAtomicInteger<bool> scaled = true;
};

#endif
