// The tests' one place for what differs between Qt 5 and Qt 6: the touch device's type, its
// registration, and the names of a point's readings, for the framework's points on both sides
// of the window-system interface.
#pragma once

#include <utility>

#include <QtCore/QLibrary>
#include <QtCore/QList>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointF>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtGui/QTouchEvent>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qwindowsysteminterface.h>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/QPointingDevice>
#include <QtGui/private/qinputdevice_p.h>
#include <QtGui/private/qpointingdevice_p.h>
using TestTouchDevice = QPointingDevice;
using TestTouchCapability = QInputDevice::Capability;
#else
#include <QtGui/QTouchDevice>
using TestTouchDevice = QTouchDevice;
using TestTouchCapability = QTouchDevice::CapabilityFlag;
#endif

namespace TestTouch {

// The point as the application gets it, and as the plugin hands it over.
using Point = QTouchEvent::TouchPoint;
using FrameworkPoint = QWindowSystemInterface::TouchPoint;

// Qt 6 keeps the states as QEventPoint::State, with the values of Qt::TouchPointState.
inline Qt::TouchPointState state(const Point &point)
{
    return Qt::TouchPointState(int(point.state()));
}
inline Qt::TouchPointState state(const FrameworkPoint &point)
{
    return Qt::TouchPointState(int(point.state));
}
inline void setState(FrameworkPoint *point, Qt::TouchPointState state)
{
    point->state = decltype(point->state)(int(state));
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
inline QPointF screenPosition(const Point &point)
{
    return point.globalPosition();
}
// Qt 6 drops the plugin's normalized position and makes its own from the position and the
// device's available virtual geometry (6.4 divides both axes by the width). The plugin sets
// that geometry to its target and maps position n to left + n * (width - 1), so this undoes
// the plugin's mapping, as Qt 5 hands the value over. A point on its way through the
// window-system interface has no device yet.
inline QPointF normalizedPosition(const Point &point)
{
    if (!point.device())
        return QPointF();
    // The last point of the target is the last logical pixel, scaled or not.
    const QRectF area = point.device()->availableVirtualGeometry();
    if (area.width() < 2 || area.height() < 2)
        return QPointF();
    const QPointF at = point.globalPosition() - area.topLeft();
    return QPointF(at.x() / (area.width() - 1), at.y() / (area.height() - 1));
}
inline QPointF position(const Point &point)
{
    return point.position();
}
inline QList<Point> points(const QTouchEvent *event)
{
    return event->points();
}
inline const TestTouchDevice *device(const QTouchEvent *event)
{
    return event->pointingDevice();
}
// Qt 6 takes the raw positions from the plugin but gives the application none.
constexpr bool kApplicationGetsRawPositions = false;
// What the window system divides by the scale factor of QT_SCALE_FACTOR=2 besides the
// positions: Qt 6 the areas, Qt 5 the normalized positions.
constexpr qreal kNormalizedPositionScale = 1;
constexpr qreal kAreaScale = 2;
inline QVector<QPointF> rawPositions(const Point &)
{
    return {};
}

// The registered touch screens, in the framework's order.
inline QList<const TestTouchDevice *> touchDevices()
{
    QList<const TestTouchDevice *> touchScreens;
    const QList<const QInputDevice *> devices = QInputDevice::devices();
    for (const QInputDevice *device : devices) {
        if (device->type() == QInputDevice::DeviceType::TouchScreen)
            touchScreens.append(static_cast<const QPointingDevice *>(device));
    }
    return touchScreens;
}
// By address, as the plugin asks: the device may be deleted already.
inline bool isRegistered(const TestTouchDevice *device)
{
    return QInputDevice::devices().contains(device);
}
inline bool hasPressure(const TestTouchDevice *device)
{
    return device->capabilities().testFlag(QInputDevice::Capability::Pressure);
}
inline bool hasNormalizedPosition(const TestTouchDevice *device)
{
    return device->capabilities().testFlag(QInputDevice::Capability::NormalizedPosition);
}
inline bool isTouchScreen(const TestTouchDevice *device)
{
    return device->type() == QInputDevice::DeviceType::TouchScreen;
}
inline int maximumPoints(const TestTouchDevice *device)
{
    return device->maximumPoints();
}
// A touch screen of the test's own, registered; the caller deletes it, which unregisters it.
inline TestTouchDevice *registerTestDevice(const QString &name, bool pressure = false)
{
    QInputDevice::Capabilities capabilities = QInputDevice::Capability::Position
        | QInputDevice::Capability::NormalizedPosition | QInputDevice::Capability::Area;
    if (pressure)
        capabilities |= QInputDevice::Capability::Pressure;
    auto *device = new QPointingDevice(name, 0, QInputDevice::DeviceType::TouchScreen,
        QPointingDevice::PointerType::Finger, capabilities, 10, 0);
    QWindowSystemInterface::registerInputDevice(device);
    return device;
}
inline void unregisterTestDevice(TestTouchDevice *device)
{
    delete device;
}
// The points the framework holds pressed, over every touch screen.
inline int frameworkPressedPoints()
{
    int pressed = 0;
    for (const TestTouchDevice *device : touchDevices())
        pressed += int(QPointingDevicePrivate::get(device)->activePoints.size());
    return pressed;
}
// Forgets them, so that a point a window left pressed does not leak into the next case.
inline void forgetFrameworkPoints()
{
    for (const TestTouchDevice *device : touchDevices())
        QPointingDevicePrivate::get(device)->activePoints.clear();
}
#else
inline QPointF screenPosition(const Point &point)
{
    return point.screenPos();
}
inline QPointF normalizedPosition(const Point &point)
{
    return point.normalizedPos();
}
inline QPointF position(const Point &point)
{
    return point.pos();
}
inline QList<Point> points(const QTouchEvent *event)
{
    return event->touchPoints();
}
inline const TestTouchDevice *device(const QTouchEvent *event)
{
    return event->device();
}
constexpr bool kApplicationGetsRawPositions = true;
constexpr qreal kNormalizedPositionScale = 2;
constexpr qreal kAreaScale = 1;
inline QVector<QPointF> rawPositions(const Point &point)
{
    return point.rawScreenPositions();
}

inline QList<const TestTouchDevice *> touchDevices()
{
    return QTouchDevice::devices();
}
inline bool isRegistered(const TestTouchDevice *device)
{
    return QWindowSystemInterface::isTouchDeviceRegistered(device);
}
inline bool hasPressure(const TestTouchDevice *device)
{
    return device->capabilities() & QTouchDevice::Pressure;
}
inline bool hasNormalizedPosition(const TestTouchDevice *device)
{
    return device->capabilities() & QTouchDevice::NormalizedPosition;
}
inline bool isTouchScreen(const TestTouchDevice *device)
{
    return device->type() == QTouchDevice::TouchScreen;
}
inline int maximumPoints(const TestTouchDevice *device)
{
    return device->maximumTouchPoints();
}
inline TestTouchDevice *registerTestDevice(const QString &name, bool pressure = false)
{
    auto *device = new QTouchDevice;
    device->setName(name);
    device->setType(QTouchDevice::TouchScreen);
    QTouchDevice::Capabilities capabilities
        = QTouchDevice::Position | QTouchDevice::NormalizedPosition | QTouchDevice::Area;
    if (pressure)
        capabilities |= QTouchDevice::Pressure;
    device->setCapabilities(capabilities);
    device->setMaximumTouchPoints(10);
    QWindowSystemInterface::registerTouchDevice(device);
    return device;
}
inline void unregisterTestDevice(TestTouchDevice *device)
{
    QWindowSystemInterface::unregisterTouchDevice(device);
    delete device;
}
inline int frameworkPressedPoints()
{
    return QGuiApplicationPrivate::instance()->activeTouchPoints.size();
}
inline void forgetFrameworkPoints()
{
    QGuiApplicationPrivate::instance()->activeTouchPoints.clear();
}
#endif

// "Position NormalizedPosition Area Pressure", of the capabilities the plugin can give.
inline QString capabilityNames(const TestTouchDevice *device)
{
    using C = TestTouchCapability;
    QStringList names;
    for (auto [flag, name] :
        { std::pair { C::Position, "Position" }, { C::NormalizedPosition, "NormalizedPosition" },
            { C::Area, "Area" }, { C::Pressure, "Pressure" }, { C::Velocity, "Velocity" } }) {
        if (device->capabilities().testFlag(flag))
            names.append(QLatin1String(name));
    }
    return names.join(QLatin1Char(' '));
}

// Where the module keeps its metadata and how the block starts: Qt 5 has a section of its own,
// a 12-byte magic and four bytes (format 0, major, minor, 0 for a release build); Qt 6 an ELF
// note named "qt-project!" whose description starts with four bytes (format 1, major, minor, 1
// for a release build). The CBOR map follows on both.
struct PluginMetadataLayout
{
    const char *section;
    quint32 sectionType;
    QByteArray magic;
    // The block inside the section's contents: all of it on Qt 5, the note's description on 6.
    QByteArray block(const QByteArray &contents) const;
    quint64 alignment;
    int qtMajor;
    int qtMinor;
    char formatVersion;
    char releaseFlags;
    const char *queryFunction;
    // What the module's query function gives, as bytes.
    QByteArray query(QLibrary *module) const;
};

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
constexpr int kElfSectionNote = 7; // SHT_NOTE
inline const PluginMetadataLayout pluginMetadata { ".note.qt.metadata", kElfSectionNote, {}, 4, 6,
    4, 1, 1, "qt_plugin_query_metadata_v2" };
inline QByteArray PluginMetadataLayout::query(QLibrary *module) const
{
    using Query = QPluginMetaData (*)();
    const auto function = reinterpret_cast<Query>(module->resolve(queryFunction));
    if (!function)
        return QByteArray();
    const QPluginMetaData data = function();
    return QByteArray(static_cast<const char *>(data.data), qsizetype(data.size));
}
inline QByteArray PluginMetadataLayout::block(const QByteArray &contents) const
{
    // namesz, descsz, type; the name padded to four bytes; the description.
    if (contents.size() < 12)
        return QByteArray();
    // Native words, and the targets (amd64, arm64) are little-endian.
    const auto word = [&contents](int at) {
        return int(quint8(contents.at(at)) | quint8(contents.at(at + 1)) << 8
            | quint8(contents.at(at + 2)) << 16 | quint8(contents.at(at + 3)) << 24);
    };
    const int nameSize = (word(0) + 3) & ~3;
    return contents.mid(12 + nameSize, word(4));
}
#else
constexpr int kElfSectionProgBits = 1; // SHT_PROGBITS
inline const PluginMetadataLayout pluginMetadata { ".qtmetadata", kElfSectionProgBits,
    QByteArrayLiteral("QTMETADATA !"), 8, 5, 15, 0, 0, "qt_plugin_query_metadata" };
inline QByteArray PluginMetadataLayout::query(QLibrary *module) const
{
    // Qt 5's loader reads the block up to its known end: the CBOR map's break.
    using Query = const char *(*)();
    const auto function = reinterpret_cast<Query>(module->resolve(queryFunction));
    return function ? QByteArray(function(), 16 + 97) : QByteArray();
}
inline QByteArray PluginMetadataLayout::block(const QByteArray &contents) const
{
    return contents;
}
#endif

} // namespace TestTouch
