// The debug lines that QT_QPA_EVDEV_DEBUG switches on. Enabling the category is process-wide
// and cannot be undone, so these cases live in an executable of their own: the case that needs
// the category off checks for that first, and every other case sets the variable itself.

#include "messagecapture.h"
#include "qdevicediscovery_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchlogging_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QFileInfo>
#include <QtCore/QPluginLoader>
#include <QtGui/QGenericPlugin>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

namespace {

const char debugVariable[] = "QT_QPA_EVDEV_DEBUG";
const char category[] = "qt.qpa.input";

QString missingNode(int n)
{
    return QStringLiteral("/dev/input/event-nonexistent-d%1").arg(n);
}

bool allRegistered(const QEvdevTouchManager &manager)
{
    for (const QString &node : manager.deviceNodes()) {
        if (!manager.handlerThread(node)->isDeviceRegistered())
            return false;
    }
    return true;
}

bool discoveryFindsNothing()
{
    QScopedPointer<QDeviceDiscovery> discovery(QDeviceDiscovery::create(
        QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen));
    return discovery->scanDevices().isEmpty();
}

// Missing nodes get threads at once only without hot-plugging.
QString scanOnce(const QString &specification)
{
    return specification + QStringLiteral(":nohotplug");
}

QString countLine(int registered, int pending)
{
    return QStringLiteral("evdevtouch: Updating QInputDeviceManager device count: %1  touch "
                          "devices, %2 pending handler(s)")
        .arg(registered)
        .arg(pending);
}

// Which build of the plugin serves a device, and from which file: the line that tells ours
// from another plugin under the same key.
QString moduleLine(const QString &node, const QString &file)
{
    return QStringLiteral("evdevtouch: %1: evdevtouch " EVDEVTOUCH_VERSION " from %2")
        .arg(node, file);
}

QString executable()
{
    return QCoreApplication::applicationFilePath();
}

} // namespace

class tst_ManagerDebug : public QObject
{
    Q_OBJECT
private slots:
    void silentWithoutVariable();
    void addAndRemoveLines();
    void pendingHandlersInCountLine();
    void discoveryLine();
    void moduleLineNamesThePluginFile();
};

void tst_ManagerDebug::silentWithoutVariable()
{
    qunsetenv(debugVariable);
    if (qLcEvdevTouch().isDebugEnabled())
        QSKIP("The touch category is already enabled in this process");

    MessageCapture capture;
    {
        const QString node = missingNode(0);
        QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), scanOnce(node));
        QTRY_VERIFY(allRegistered(manager));
        manager.removeDevice(node);
    }
    QVERIFY(!qLcEvdevTouch().isDebugEnabled());
    QCOMPARE(capture.texts(QtDebugMsg, category), QStringList());
    // Warnings do not depend on the switch.
    QCOMPARE(capture.cannotOpenCount(missingNode(0)), 1);
}

void tst_ManagerDebug::addAndRemoveLines()
{
    // Set but empty is enough.
    qputenv(debugVariable, QByteArray());
    MessageCapture capture;
    const QString node = missingNode(1);
    {
        QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), scanOnce(node + ":rotate=90"));
        QVERIFY(qLcEvdevTouch().isDebugEnabled());
        QTRY_VERIFY(allRegistered(manager));
        // The handler's set-up runs before its notification is posted, so the order is fixed.
        // Its open failed: it has no touch device to count.
        QCOMPARE(capture.texts(QtDebugMsg, category),
            QStringList({ "evdevtouch: Adding device at \"" + node + "\"",
                "evdevtouch: Using device " + node, moduleLine(node, executable()),
                countLine(0, 0) }));

        capture.clear();
        manager.removeDevice(node);
        QCOMPARE(capture.texts(QtDebugMsg, category),
            QStringList({ "evdevtouch: Removing device at \"" + node + "\"", countLine(0, 0) }));

        capture.clear();
        manager.removeDevice(QStringLiteral("/dev/input/event-never-added"));
        QCOMPARE(capture.texts(QtDebugMsg, category), QStringList());
    }
}

void tst_ManagerDebug::pendingHandlersInCountLine()
{
    qputenv(debugVariable, QByteArray());
    MessageCapture capture;
    QEvdevTouchManager manager(
        QStringLiteral("EvdevTouch"), scanOnce(missingNode(2) + ":" + missingNode(3)));
    QTRY_VERIFY(allRegistered(manager));

    // The notifications run one at a time on this thread: the first recount still sees the
    // other thread as pending, however far its set-up has got.
    QStringList countLines;
    for (const QString &text : capture.texts(QtDebugMsg, category)) {
        if (text.startsWith(QLatin1String("evdevtouch: Updating")))
            countLines.append(text);
    }
    QCOMPARE(countLines, QStringList({ countLine(0, 1), countLine(0, 0) }));
}

void tst_ManagerDebug::discoveryLine()
{
    if (!discoveryFindsNothing())
        QSKIP("This machine has touch devices; discovery would add them");
    qputenv(debugVariable, QByteArray());
    MessageCapture capture;
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), QStringLiteral("rotate=90::invertx"));
    QTest::qWait(20);
    // Discovery logs through a category object of its own, which the variable does not reach:
    // none of its lines may show up beside the manager's.
    QCOMPARE(capture.texts(QtDebugMsg, category),
        QStringList { QStringLiteral("evdevtouch: Using device discovery") });
}

// Through the module as the loader gets it, the line names the module's file, whatever the
// program's name; that is what tells an integrator which plugin file Qt picked.
void tst_ManagerDebug::moduleLineNamesThePluginFile()
{
    qputenv(debugVariable, QByteArray());
    QPluginLoader loader(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH));
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    auto *plugin = qobject_cast<QGenericPlugin *>(loader.instance());
    QVERIFY(plugin);

    MessageCapture capture;
    const QString node = missingNode(4);
    {
        QScopedPointer<QObject> manager(
            plugin->create(QStringLiteral("EvdevTouch"), scanOnce(node)));
        QVERIFY(manager);
        QTRY_COMPARE(capture.cannotOpenCount(node), 1);
    }
    const QString file = QFileInfo(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH)).canonicalFilePath();
    QVERIFY(capture.texts(QtDebugMsg, category).contains(moduleLine(node, file)));
    QVERIFY(!capture.texts(QtDebugMsg, category).contains(moduleLine(node, executable())));
}

QTEST_MAIN(tst_ManagerDebug)
#include "tst_managerdebug.moc"
