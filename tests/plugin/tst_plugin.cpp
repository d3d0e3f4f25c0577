// The plugin module as the framework's loader sees it: key matching, the instance function,
// the metadata block in the built file and the symbols the module exports.

#include "elfimage.h"
#include "messagecapture.h"
#include "testtouch.h"

#include <QtCore/QCborMap>
#include <QtCore/QCborStreamReader>
#include <QtCore/QCborValue>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtGui/QGenericPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>
#include <QtTest/QtTest>

#include <elf.h>

namespace {

using TestTouch::pluginMetadata;
// The header: the magic (Qt 5 only), then four bytes; the CBOR map of our three entries.
const int headerSize = pluginMetadata.magic.size() + 4;
const int cborSize = 97;
const int metadataSize = headerSize + cborSize;

int touchDeviceCount()
{
    return QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->deviceCount(QInputDeviceManager::DeviceTypeTouch);
}

void setTouchDeviceCount(int count)
{
    QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, count);
}

} // namespace

class tst_Plugin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void createByKey_data();
    void createByKey();
    void createdManagerServesTheSpecification();
    void instanceIsCachedUntilDeleted();
    void loaderMetaData();
    void metadataSectionHeader();
    void metadataCbor();
    void metadataFunctionReturnsTheSection();
    void exportsOnlyTheLoaderEntryPoints();

private:
    QByteArray metadataFromFile();
    QGenericPlugin *plugin();

    QPluginLoader loader { QStringLiteral(EVDEVTOUCH_PLUGIN_PATH) };
};

void tst_Plugin::initTestCase()
{
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
}

QGenericPlugin *tst_Plugin::plugin()
{
    return qobject_cast<QGenericPlugin *>(loader.instance());
}

void tst_Plugin::createByKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("createsManager");

    QTest::newRow("exact") << "EvdevTouch" << true;
    QTest::newRow("lower case") << "evdevtouch" << true;
    QTest::newRow("upper case") << "EVDEVTOUCH" << true;
    QTest::newRow("longer key") << "EvdevTouch2" << false;
    QTest::newRow("trailing blank") << "EvdevTouch " << false;
    QTest::newRow("leading blank") << " EvdevTouch" << false;
    QTest::newRow("prefix only") << "Evdev" << false;
    QTest::newRow("other plugin") << "EvdevMouse" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_Plugin::createByKey()
{
    QFETCH(QString, key);
    QFETCH(bool, createsManager);

    QGenericPlugin *p = plugin();
    QVERIFY(p);
    // A specification that names an option only: the manager takes the discovery path, which
    // finds no device here, and a non-matching key must not even get that far.
    QScopedPointer<QObject> created(p->create(key, QStringLiteral("rotate=90")));
    QCOMPARE(!created.isNull(), createsManager);
    if (created) {
        // The discovery object that the manager makes its child when no node is named, beside
        // the watch of /dev/input.
        QStringList children;
        for (const QObject *child : created->children())
            children << QLatin1String(child->metaObject()->className());
        children.sort();
        QCOMPARE(children,
            QStringList({ QStringLiteral("QDeviceDiscoveryStatic"),
                QStringLiteral("QDeviceNodeWatcher") }));
    }
}

void tst_Plugin::createdManagerServesTheSpecification()
{
    // The manager built inside the module is a full one: without hot-plugging it starts a
    // thread for the node, whose handler warns, and the count that reaches the framework is the
    // number of touch devices registered: none. With hot-plugging it waits for the node.
    MessageCapture capture;
    setTouchDeviceCount(42);
    const QString node = QStringLiteral("/dev/input/event-nonexistent-plugin");
    QScopedPointer<QObject> manager(
        plugin()->create(QStringLiteral("EvdevTouch"), node + QStringLiteral(":nohotplug")));
    QVERIFY(manager);
    QTRY_COMPARE(touchDeviceCount(), 0);
    QCOMPARE(capture.cannotOpenCount(node), 1);
    manager.reset();

    capture.clear();
    manager.reset(plugin()->create(QStringLiteral("EvdevTouch"), node));
    QVERIFY(manager);
    QCOMPARE(capture.texts(QtWarningMsg),
        QStringList {
            QStringLiteral("evdevtouch: %1 does not exist yet, waiting for it").arg(node) });
    manager.reset();
}

void tst_Plugin::instanceIsCachedUntilDeleted()
{
    QLibrary library(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH));
    using InstanceFunction = QObject *(*)();
    auto instance = reinterpret_cast<InstanceFunction>(library.resolve("qt_plugin_instance"));
    QVERIFY2(instance, qPrintable(library.errorString()));

    QObject *first = instance();
    QVERIFY(first);
    QCOMPARE(first->metaObject()->className(), "QEvdevTouchScreenPlugin");
    QVERIFY(qobject_cast<QGenericPlugin *>(first));
    QVERIFY(!first->parent());
    QCOMPARE(instance(), first);

    // The address may be reused after deletion, so tell the objects apart by a mark: a stale
    // pointer handed out again would still carry it (or fault under the sanitizers).
    first->setObjectName(QStringLiteral("deleted instance"));
    QPointer<QObject> firstGuard(first);
    delete first;
    QVERIFY(firstGuard.isNull());

    QObject *second = instance();
    QVERIFY(second);
    QCOMPARE(second->metaObject()->className(), "QEvdevTouchScreenPlugin");
    QVERIFY(second->objectName().isEmpty());
    QCOMPARE(instance(), second);
    // The loader kept a guarded pointer to the deleted object and now asks for a fresh one too.
    QCOMPARE(loader.instance(), second);
}

void tst_Plugin::loaderMetaData()
{
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value("IID").toString(), QStringLiteral(QGenericPluginFactoryInterface_iid));
    QCOMPARE(meta.value("IID").toString(),
        QStringLiteral("org.qt-project.Qt.QGenericPluginFactoryInterface"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("QEvdevTouchScreenPlugin"));
    QCOMPARE(meta.value("MetaData").toObject(),
        QJsonObject({ { "Keys", QJsonArray({ "EvdevTouch" }) } }));
    // Derived by the loader from the header bytes: a debug build would be refused.
    QCOMPARE(meta.value("debug").toBool(true), false);
    QCOMPARE(meta.value("version").toInt(), (QT_VERSION_MAJOR << 16) | (QT_VERSION_MINOR << 8));
}

QByteArray tst_Plugin::metadataFromFile()
{
    ElfImage elf;
    if (!elf.load(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH))) {
        qWarning("%s", qPrintable(elf.errorString()));
        return QByteArray();
    }
    ElfImage::Section section;
    if (!elf.section(QLatin1String(pluginMetadata.section), &section)) {
        qWarning("%s", qPrintable(elf.errorString()));
        return QByteArray();
    }
    return pluginMetadata.block(section.contents);
}

void tst_Plugin::metadataSectionHeader()
{
    ElfImage elf;
    QVERIFY2(elf.load(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH)), qPrintable(elf.errorString()));
    ElfImage::Section section;
    QVERIFY2(elf.section(QLatin1String(pluginMetadata.section), &section),
        qPrintable(elf.errorString()));
    QCOMPARE(section.type, pluginMetadata.sectionType);
    QVERIFY(section.alignment >= pluginMetadata.alignment);
    QCOMPARE(section.address % pluginMetadata.alignment, quint64(0));

    const QByteArray block = pluginMetadata.block(section.contents);
    QCOMPARE(block.size(), metadataSize);
    const int h = pluginMetadata.magic.size();
    QCOMPARE(block.left(h), pluginMetadata.magic);
    QCOMPARE(block.at(h), pluginMetadata.formatVersion);
    // The framework version of the headers we build against, not the one the design once named.
    QCOMPARE(int(quint8(block.at(h + 1))), QT_VERSION_MAJOR);
    QCOMPARE(int(quint8(block.at(h + 2))), QT_VERSION_MINOR);
    QCOMPARE(int(quint8(block.at(h + 1))), pluginMetadata.qtMajor);
    QCOMPARE(int(quint8(block.at(h + 2))), pluginMetadata.qtMinor);
    // A release build, no processor-feature requirement.
    QCOMPARE(block.at(h + 3), pluginMetadata.releaseFlags);
}

void tst_Plugin::metadataCbor()
{
    const QByteArray block = metadataFromFile();
    QCOMPARE(block.size(), metadataSize);
    const QByteArray cbor = block.mid(headerSize);
    QCOMPARE(quint8(cbor.front()), quint8(0xbf)); // map of indefinite length
    QCOMPARE(quint8(cbor.back()), quint8(0xff)); // break

    QCborStreamReader reader(cbor);
    QVERIFY(reader.isMap());
    QVERIFY(!reader.isLengthKnown());
    QVERIFY(reader.enterContainer());

    auto readString = [&reader](QString *text) {
        if (!reader.isString() || !reader.isLengthKnown())
            return false;
        text->clear();
        auto chunk = reader.readString();
        while (chunk.status == QCborStreamReader::Ok) {
            *text += chunk.data;
            chunk = reader.readString();
        }
        return chunk.status == QCborStreamReader::EndOfString;
    };
    auto readKey = [&reader](quint64 expected) {
        if (!reader.isUnsignedInteger() || reader.toUnsignedInteger() != expected)
            return false;
        return reader.next();
    };

    QString text;
    QVERIFY(readKey(2));
    QVERIFY(readString(&text));
    QCOMPARE(text, QStringLiteral(QGenericPluginFactoryInterface_iid));
    QCOMPARE(text.size(), 48);

    QVERIFY(readKey(3));
    QVERIFY(readString(&text));
    QCOMPARE(text, QStringLiteral("QEvdevTouchScreenPlugin"));

    QVERIFY(readKey(4));
    QVERIFY(reader.isMap());
    QVERIFY(reader.isLengthKnown());
    QCOMPARE(reader.length(), quint64(1));
    QVERIFY(reader.enterContainer());
    QVERIFY(readString(&text));
    QCOMPARE(text, QStringLiteral("Keys"));
    QVERIFY(reader.isArray());
    QVERIFY(reader.isLengthKnown());
    QCOMPARE(reader.length(), quint64(1));
    QVERIFY(reader.enterContainer());
    QVERIFY(readString(&text));
    QCOMPARE(text, QStringLiteral("EvdevTouch"));
    QVERIFY(!reader.hasNext());
    QVERIFY(reader.leaveContainer()); // array
    QVERIFY(!reader.hasNext());
    QVERIFY(reader.leaveContainer()); // Keys map

    QVERIFY(!reader.hasNext()); // exactly three entries
    QVERIFY(reader.leaveContainer());
    QCOMPARE(reader.lastError().c, QCborError::NoError);
    QCOMPARE(reader.currentOffset(), qint64(cbor.size())); // nothing after the break

    // The same content through the value API, as a whole.
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(cbor, &error);
    QCOMPARE(error.error.c, QCborError::NoError);
    QCborMap expected;
    expected.insert(2, QStringLiteral(QGenericPluginFactoryInterface_iid));
    expected.insert(3, QStringLiteral("QEvdevTouchScreenPlugin"));
    QCborMap keys;
    keys.insert(QStringLiteral("Keys"), QCborArray({ QStringLiteral("EvdevTouch") }));
    expected.insert(4, keys);
    QCOMPARE(value.toMap(), expected);
}

void tst_Plugin::metadataFunctionReturnsTheSection()
{
    const QByteArray fromFile = metadataFromFile();
    QCOMPARE(fromFile.size(), metadataSize);

    QLibrary library(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH));
    const QByteArray block = pluginMetadata.query(&library);
    QVERIFY2(!block.isEmpty(), qPrintable(library.errorString()));
    // Qt 6 gives the note's description with its padding to four bytes.
    QVERIFY(block.size() >= fromFile.size() && block.size() - fromFile.size() < 4);
    QCOMPARE(block.left(fromFile.size()), fromFile);
    QCOMPARE(block.mid(fromFile.size()), QByteArray(block.size() - fromFile.size(), '\0'));
}

void tst_Plugin::exportsOnlyTheLoaderEntryPoints()
{
    ElfImage elf;
    QVERIFY2(elf.load(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH)), qPrintable(elf.errorString()));
    QList<ElfImage::Symbol> symbols;
    QVERIFY2(elf.definedDynamicSymbols(&symbols), qPrintable(elf.errorString()));

    QStringList names;
    for (const ElfImage::Symbol &symbol : qAsConst(symbols)) {
        names.append(symbol.name);
        QCOMPARE(int(symbol.type), int(STT_FUNC));
        QCOMPARE(int(symbol.binding), int(STB_GLOBAL));
        QCOMPARE(int(symbol.visibility), int(STV_DEFAULT));
    }
    names.sort();
    QCOMPARE(names,
        QStringList(
            { QStringLiteral("qt_plugin_instance"), QLatin1String(pluginMetadata.queryFunction) }));
}

QTEST_MAIN(tst_Plugin)
#include "tst_plugin.moc"
