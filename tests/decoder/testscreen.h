// A screen of our own for tests on the offscreen platform: fixed native geometry and name.
// Hand it to QWindowSystemInterface::handleScreenAdded; handleScreenRemoved deletes it.
#pragma once

#include <QtGui/QScreen>
#include <QtGui/qpa/qplatformscreen.h>
#include <qpa/qwindowsysteminterface.h>

class TestScreen : public QPlatformScreen
{
public:
    TestScreen(const QRect &geometry, const QString &name)
        : m_geometry(geometry)
        , m_name(name)
    { }

    QRect geometry() const override { return m_geometry; }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_RGB32; }
    QString name() const override { return m_name; }

    static TestScreen *add(const QRect &geometry, const QString &name, bool primary = false)
    {
        auto *platformScreen = new TestScreen(geometry, name);
        QWindowSystemInterface::handleScreenAdded(platformScreen, primary);
        return platformScreen;
    }

private:
    QRect m_geometry;
    QString m_name;
};
