// Arbitrary bytes as evdev records into one device's state record, with ranges and mode flags
// taken from the first bytes, checked after every frame for what may reach an application.
//
// Input layout: byte 0 mode flags, bytes 1..24 six native int32 (xMin, xMax, yMin, yMax,
// pressureMin, pressureMax), then struct input_event records; a trailing partial record is
// ignored, as the reader never decodes one. A valid pressure range with an odd pressureMax on
// a multi-touch device is ABS_MT_PRESSURE's.
#include "fakeevdev.h"
#include "fuzzcommon.h"
#include "touchinvariant.h"

#include "qevdevtouchdecoder_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchreporter_p.h"

#include <QtCore/QSet>
#include <QtGui/QGuiApplication>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cstring>
#include <linux/input.h>
#include <memory>

namespace {

enum ModeFlag {
    ProtocolTypeB = 0x01,
    SingleTouch = 0x02,
    // Through a handler (on a fake evdev node with no axes) with a registered touch device, so
    // that frames travel through handleTouchEvent to a window.
    DeliverToWindow = 0x04,
    Filtered = 0x08,
    ForceWindow = 0x10,
    TransformShift = 5, // bits 5..7: rotation (0, 90, 180, 270) and a mirror of X
};

constexpr size_t headerSize = 1 + 6 * sizeof(qint32);
constexpr char kNode[] = "/dev/input/event0";

template <typename Point> QByteArray describe(const Point &tp)
{
    return QByteArray("id ") + QByteArray::number(tp.id) + " state "
        + QByteArray::number(int(tp.state)) + " normal " + QByteArray::number(tp.normalPosition.x())
        + "," + QByteArray::number(tp.normalPosition.y()) + " area "
        + QByteArray::number(tp.area.x()) + "," + QByteArray::number(tp.area.y()) + " "
        + QByteArray::number(tp.area.width()) + "x" + QByteArray::number(tp.area.height())
        + " pressure " + QByteArray::number(tp.pressure);
}

// Checks every touch event the application receives, whatever the framework made of our frames.
class CheckingWindow : public QWindow
{
public:
    int touchEvents = 0;

protected:
    void touchEvent(QTouchEvent *touch) override
    {
        ++touchEvents;
        for (const QTouchEvent::TouchPoint &p : touch->touchPoints()) {
#define what ("touch point " + QByteArray::number(p.id()))
            FUZZ_CHECK(Fuzz::isFinite(p.normalizedPos()), what);
            FUZZ_CHECK(Fuzz::inUnitRange(p.normalizedPos().x()), what);
            FUZZ_CHECK(Fuzz::inUnitRange(p.normalizedPos().y()), what);
            FUZZ_CHECK(Fuzz::isFinite(p.pos()) && Fuzz::isFinite(p.screenPos()), what);
            FUZZ_CHECK(Fuzz::isFinite(
                           QPointF(p.ellipseDiameters().width(), p.ellipseDiameters().height())),
                what);
            FUZZ_CHECK(Fuzz::isFinite(p.pressure()) && Fuzz::inUnitRange(p.pressure()), what);
            FUZZ_CHECK(Fuzz::isFinite(p.velocity().toPointF()), what);
            for (const QPointF &raw : p.rawScreenPositions())
                FUZZ_CHECK(Fuzz::isFinite(raw), what);
#undef what
        }
        touch->accept();
    }
};

CheckingWindow *window = nullptr;

QTransform transformFor(int selector)
{
    QTransform t;
    const int angle = (selector & 3) * 90;
    if (angle)
        t = QTransform::fromTranslate(0.5, 0.5).rotate(angle).translate(-0.5, -0.5);
    if (selector & 4)
        t *= QTransform::fromTranslate(0.5, 0.5).scale(-1, 1).translate(-0.5, -0.5);
    return t;
}

// What the application has been told so far. Every delivered frame must keep the touch
// invariant: each press released once, no id twice in a frame, no event for an id not
// pressed, nothing that is not finite; and a pressed id never just drops out of the frames.
struct ApplicationView
{
    TouchInvariant invariant;
    bool consistent = true;

    void frameDelivered(const QList<QWindowSystemInterface::TouchPoint> &points)
    {
        const QList<int> before = invariant.pressed(this);
        FUZZ_CHECK(invariant.observe(this, points), invariant.violations().join('\n').toUtf8());
        for (int id : before) {
            const bool listed = std::any_of(points.cbegin(), points.cend(),
                [id](const QWindowSystemInterface::TouchPoint &tp) { return tp.id == id; });
            FUZZ_CHECK(listed, "pressed id " + QByteArray::number(id) + " missing from a frame");
        }
    }

    bool anyPressed() const { return !invariant.pressed(this).isEmpty(); }
};

// Events that can put a new entry into the contact table (a slot or key first used).
bool mayCreateContact(const QEvdevTouchDeviceInfo &s, const input_event &ev)
{
    if (ev.type == EV_SYN)
        return ev.code == SYN_MT_REPORT;
    if (ev.type == EV_KEY)
        return !s.slotted && ev.code == BTN_TOUCH;
    if (ev.type != EV_ABS || !(s.slotted || s.singleAxes))
        return false;
    switch (ev.code) {
    case ABS_MT_POSITION_X:
    case ABS_MT_POSITION_Y:
        return true;
    case ABS_X:
    case ABS_Y:
        return s.singleAxes;
    case ABS_PRESSURE:
        return true;
    case ABS_MT_TRACKING_ID:
    case ABS_MT_TOUCH_MAJOR:
        return s.slotted;
    default:
        return false;
    }
}

int largestTable = 0;

void checkFrame(const QEvdevTouchDecoder &decoder, QEvdevTouchReporter &reporter,
    const QEvdevTouchDeviceInfo &info, int contactsBefore, int lastContactsBefore,
    int creatorsInFrame, int creatorsTotal)
{
    // Type A forgets its contacts at every frame; slots and the single contact persist.
    const bool persistent = !info.isProtocolA();
    const int bound = persistent ? creatorsTotal : creatorsInFrame;
    const int kept = decoder.keptContactCount();
    FUZZ_CHECK(kept <= bound,
        "contacts " + QByteArray::number(kept) + " bound " + QByteArray::number(bound));
    if (kept > largestTable) {
        largestTable = kept;
        Fuzz::recordMaximum("largest contact table", largestTable);
    }
    if (!persistent)
        FUZZ_CHECK(
            decoder.pendingContactCount() == 0, QByteArray::number(decoder.pendingContactCount()));
    const QEvdevTouchPoints &points = reporter.latestFrame().points;
    FUZZ_CHECK(int(points.size()) <= contactsBefore + lastContactsBefore,
        QByteArray::number(int(points.size())));

    const QRect target = reporter.isMapped() ? reporter.targetGeometry() : QRect();
    for (const auto &tp : points) {
#define what describe(tp) // built only when a check fails
        FUZZ_CHECK(Fuzz::isFinite(tp.normalPosition), what);
        FUZZ_CHECK(Fuzz::inUnitRange(tp.normalPosition.x()), what);
        FUZZ_CHECK(Fuzz::inUnitRange(tp.normalPosition.y()), what);
        FUZZ_CHECK(Fuzz::isFinite(tp.area), what);
        FUZZ_CHECK(Fuzz::isFinite(tp.pressure), what);
        FUZZ_CHECK(Fuzz::isFinite(tp.rawPosition), what);
        FUZZ_CHECK(tp.state == Qt::TouchPointPressed || tp.state == Qt::TouchPointMoved
                || tp.state == Qt::TouchPointStationary || tp.state == Qt::TouchPointReleased,
            what);
        if (!reporter.isMapped())
            continue;
        FUZZ_CHECK(Fuzz::inUnitRange(tp.pressure), what);
        // The pixel position travels as the centre of the area: it must lie on the target.
        const QPointF centre = tp.area.center();
        FUZZ_CHECK(centre.x() >= target.left() - 0.01 && centre.x() <= target.right() + 0.01
                && centre.y() >= target.top() - 0.01 && centre.y() <= target.bottom() + 0.01,
            what);
        if (tp.area.width() < 0 || tp.area.height() < 0)
            Fuzz::countAnomaly("negative contact size (negative major or reversed range)");
#undef what
    }
}

// Keeps the inputs independent of each other. Garbage frames can leave points behind in the
// framework's table of pressed points and in its map of point ids; only a frame of nothing
// but releases empties the map, so one goes through a device of our own, where no window is.
void forgetFrameworkTouches()
{
    static QTouchDevice *sweeper = [] {
        auto *device = new QTouchDevice; // lives until the process ends
        device->setName(QStringLiteral("fuzz sweeper"));
        device->setType(QTouchDevice::TouchScreen);
        QWindowSystemInterface::registerTouchDevice(device);
        return device;
    }();
    QWindowSystemInterface::TouchPoint release;
    release.id = 0;
    release.state = Qt::TouchPointReleased;
    release.area = QRectF(-10, -10, 1, 1);
    QWindowSystemInterface::handleTouchEvent(nullptr, sweeper, { release });
    QGuiApplicationPrivate::instance()->activeTouchPoints.clear();
}

} // namespace

void Fuzz::initializeTarget()
{
    FakeEvdevDescription node;
    node.name = "fuzz";
    node.setEvent(EV_KEY, BTN_TOUCH);
    FakeEvdev::addDevice(kNode, node);

    window = new CheckingWindow;
    window->setGeometry(QGuiApplication::primaryScreen()->geometry());
    window->show();
    window->requestActivate();
    QGuiApplication::processEvents();
    // Deliver on the spot: the checks above run inside handleTouchEvent.
    QWindowSystemInterface::setSynchronousWindowSystemEvents(true);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < headerSize)
        return 0;
    const int mode = data[0];
    qint32 ranges[6];
    std::memcpy(ranges, data + 1, sizeof(ranges));

    QStringList args;
    if (mode & Filtered)
        args << QStringLiteral("filtered");
    if (mode & ForceWindow)
        args << QStringLiteral("force_window");

    std::unique_ptr<QEvdevTouchScreenHandler> handler;
    if (mode & DeliverToWindow) {
        handler.reset(new QEvdevTouchScreenHandler(QLatin1String(kNode), args.join(':')));
        FUZZ_CHECK(handler->deviceInfo() && handler->registeredTouchDevice(),
            "handler on the fake node not set up");
    }
    // What the probe would have found; it guarantees only the pressure invariant.
    QEvdevTouchDeviceInfo info;
    info.node = QLatin1String(kNode);
    info.slotted = mode & ProtocolTypeB;
    info.singleAxes = mode & SingleTouch;
    info.xMin = ranges[0];
    info.xMax = ranges[1];
    info.yMin = ranges[2];
    info.yMax = ranges[3];
    if (ranges[4] < ranges[5]) {
        info.pressureMin = ranges[4];
        info.pressureMax = ranges[5];
        info.mtPressure = !info.singleAxes && (ranges[5] & 1);
    }
    // The handler's path: the decoder's frames through a reporter into the handler's delivery.
    const QEvdevTouchOptions options(args.join(':'));
    const auto decoder = QEvdevTouchDecoder::create(info, transformFor(mode >> TransformShift));
    QEvdevTouchReporter reporter(info, options.forceWindow, options.filtered,
        handler ? handler->touchDelivery() : nullptr,
        handler ? QEvdevTouchReporter::Output::Post : QEvdevTouchReporter::Output::MapOnly);

    ApplicationView view;
    const int touchEventsBefore = window->touchEvents;
    int delivered = 0;
    int creatorsTotal = 0;
    int creatorsInFrame = 0;
    const size_t count = (size - headerSize) / sizeof(input_event);
    for (size_t i = 0; i < count; ++i) {
        input_event ev;
        std::memcpy(&ev, data + headerSize + i * sizeof(input_event), sizeof(ev));
        if (mayCreateContact(info, ev)) {
            ++creatorsTotal;
            ++creatorsInFrame;
        }
        const int contactsBefore = decoder->pendingContactCount();
        const int lastContactsBefore = decoder->keptContactCount();
        const bool closesFrame = ev.type == EV_SYN && ev.code == SYN_REPORT;
        if (closesFrame)
            Fuzz::countEvent("frames");
        if (ev.type == EV_SYN && ev.code == SYN_DROPPED)
            Fuzz::countEvent("SYN_DROPPED records");

        const bool closed = decoder->handle(ev);
        FUZZ_CHECK(closed == closesFrame, "a frame closed by another record than SYN_REPORT");
        if (!closed)
            continue;
        reporter.report(decoder->frame());
        checkFrame(*decoder, reporter, info, contactsBefore, lastContactsBefore, creatorsInFrame,
            creatorsTotal);
        creatorsInFrame = 0;
        if (reporter.isMapped()) {
            view.frameDelivered(toTouchPoints(reporter.latestFrame().points));
            if (!options.filtered && handler) {
                ++delivered;
                Fuzz::countEvent("frames through handleTouchEvent");
            }
        }
    }
    if (handler) {
        // Every call of handleTouchEvent ends up in at most one touch event.
        const int received = window->touchEvents - touchEventsBefore;
        for (int i = 0; i < received; ++i)
            Fuzz::countEvent("touch events received by the window");
        FUZZ_CHECK(received <= delivered,
            QByteArray::number(received) + " > " + QByteArray::number(delivered));
        // Letting go of the device releases everything the framework holds of it. A point
        // pressed where no window is stays in the framework's table whatever follows (Qt
        // drops its release along with every other event of it): nobody sees it.
        handler.reset();
        auto &stale = QGuiApplicationPrivate::instance()->activeTouchPoints;
        int pressedInWindow = 0;
        for (const auto &held : qAsConst(stale)) {
            if (held.window)
                ++pressedInWindow;
            else
                Fuzz::countAnomaly("points pressed outside every window");
        }
        if (view.consistent) {
            FUZZ_CHECK(pressedInWindow == 0,
                QByteArray::number(pressedInWindow)
                    + " point(s) left pressed after the handler went");
        } else if (pressedInWindow) {
            Fuzz::countAnomaly("points left pressed after inconsistent frames");
        }
        forgetFrameworkTouches();
        // The touch device is deleted by a queued call; run it, or every input leaves one.
        QCoreApplication::sendPostedEvents();
    }
    if (view.anyPressed())
        Fuzz::countEvent("inputs ending with points pressed");
    Fuzz::clearMessages();
    return 0;
}
