// What prediction does for a finger on a known path: frames at the panel rate, deliveries at
// 60 Hz running the axis filters and the extrapolation as filtered delivery does, and the
// distance between each delivered position and the true position at delivery time.
#include "qevdevtouchaxisfilter_p.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// An 800x480 panel, sampled at 120 Hz, shown at 60 Hz.
constexpr double width = 800;
constexpr double height = 480;
constexpr double panelRate = 120;
constexpr double displayRate = 60;

struct Point
{
    double x; // pixels
    double y;
};

using Path = std::function<Point(double)>;

QJsonObject simulate(const QString &name, const Path &path, int predictionMs)
{
    const float dt = float(1.0 / displayRate);
    float touchRate = -1;
    QEvdevTouchAxisFilter xf;
    QEvdevTouchAxisFilter yf;
    bool started = false;
    std::vector<double> errors;
    double lastFrameTime = -1;
    const double panelPhase = 0.003; // panel and display clocks are not aligned

    for (int d = 1; d <= 600; ++d) { // ten seconds of display frames
        const double t = d / displayRate;
        // The latest panel frame at or before t, and the one before it.
        const int k = int(std::floor((t - panelPhase) * panelRate));
        const double frameTime = k / panelRate + panelPhase;
        const double previousTime = frameTime - 1 / panelRate;
        const Point p = path(frameTime);
        const Point q = path(previousTime);
        const double nx = p.x / (width - 1);
        const double ny = p.y / (height - 1);

        if (touchRate < 0) {
            touchRate = float((1.0 / displayRate) * 0.5);
        } else {
            // As in filtered delivery: the gap between the last two panel frames, not between
            // two deliveries.
            const double interval = frameTime - previousTime;
            if (interval <= double(dt))
                touchRate = float(std::sqrt(
                    double(touchRate * touchRate) * 0.9 + interval * interval * (1 - 0.9)));
        }
        // The previous frame filtered delivery measures against is the panel frame before this one.
        const double lx = q.x / (width - 1);
        const double ly = q.y / (height - 1);
        const double vx = lastFrameTime >= 0 ? (nx - lx) / touchRate : 0;
        const double vy = lastFrameTime >= 0 ? (ny - ly) / touchRate : 0;
        float fx, fy, fvx, fvy;
        if (!started) {
            xf.initialize(float(nx), float(vx));
            yf.initialize(float(ny), float(vy));
            fx = float(nx);
            fy = float(ny);
            fvx = float(vx);
            fvy = float(vy);
            started = true;
        } else {
            xf.update(float(nx), float(vx), dt);
            yf.update(float(ny), float(vy), dt);
            fx = xf.position();
            fy = yf.position();
            fvx = xf.velocity();
            fvy = yf.velocity();
        }
        auto predict = [predictionMs](float position, float velocity) {
            const double v = double(position) + double(float(predictionMs) * velocity) / 1000.0;
            return v > 1.0 ? 1.0 : (v > 0.0 ? v : 0.0);
        };
        const double px = predict(fx, fvx) * (width - 1);
        const double py = predict(fy, fvy) * (height - 1);
        lastFrameTime = frameTime;
        if (d <= 30)
            continue; // half a second for the filters to settle
        const Point truth = path(t);
        errors.push_back(std::hypot(px - truth.x, py - truth.y));
    }
    std::sort(errors.begin(), errors.end());
    double sum = 0;
    for (double e : errors)
        sum += e;
    QJsonObject o;
    o["name"] = name;
    o["prediction_ms"] = predictionMs;
    o["mean_px"] = sum / double(errors.size());
    o["p95_px"] = errors[size_t(0.95 * double(errors.size() - 1))];
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    QJsonArray rows;
    for (double speed : { 200.0, 1000.0, 3000.0 }) { // pixels per second
        // A line back and forth across the panel (a triangle wave in x, fixed y).
        const double span = width - 100;
        const Path line = [speed, span](double t) {
            double s = std::fmod(t * speed, 2 * span);
            if (s > span)
                s = 2 * span - s;
            return Point { 50 + s, height / 2 };
        };
        // A circle of radius 150 px round the middle.
        const double radius = 150;
        const Path circle = [speed, radius](double t) {
            const double a = t * speed / radius;
            return Point { width / 2 + radius * std::cos(a), height / 2 + radius * std::sin(a) };
        };
        for (int prediction : { 0, 8, 16 }) {
            rows.append(simulate(QStringLiteral("line/%1").arg(speed), line, prediction));
            rows.append(simulate(QStringLiteral("circle/%1").arg(speed), circle, prediction));
        }
    }
    const QByteArray json = QJsonDocument(QJsonObject { { "prediction", rows } }).toJson();
    QFile out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/dev/stdout"));
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) {
        fprintf(stderr, "cannot write the result\n");
        return 1;
    }
    return 0;
}
