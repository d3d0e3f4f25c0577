// Arbitrary bytes as the output-configuration file. The file's name is read from the
// environment once per process, so it is fixed here and the file is rewritten for every input.
#include "fuzzcommon.h"

#include "qtouchoutputmapping_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

namespace {

QString configPath;

struct Expected
{
    bool parses = false;
    int missingNames = 0;
    QHash<QString, QString> screens;
};

// What the file means, read with the JSON parser directly: the last element naming a node wins.
Expected expectedFor(const QByteArray &bytes)
{
    Expected e;
    // A larger file is refused before it is parsed.
    if (bytes.size() > QTouchOutputMap::maxFileSize)
        return e;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return e;
    e.parses = true;
    const QJsonArray outputs = doc.object().value(QLatin1String("outputs")).toArray();
    for (const QJsonValue &element : outputs) {
        const QJsonObject output = element.toObject();
        if (!output.contains(QLatin1String("touchDevice")))
            continue;
        if (!output.contains(QLatin1String("name"))) {
            ++e.missingNames;
            continue;
        }
        e.screens.insert(output.value(QLatin1String("touchDevice")).toVariant().toString(),
            output.value(QLatin1String("name")).toVariant().toString());
    }
    return e;
}

} // namespace

void Fuzz::initializeTarget()
{
    static QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid(), "no temporary folder");
    configPath = dir.filePath(QStringLiteral("outputs.json"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    {
        QFile file(configPath);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write config");
        FUZZ_CHECK(file.write(bytes) == bytes.size(), "short write");
    }

    Fuzz::clearMessages();
    QTouchOutputMap map;
    const bool loaded = map.loadFile(configPath);
    const Expected expected = expectedFor(bytes);

    FUZZ_CHECK(loaded == expected.parses, Fuzz::capturedMessages());
    FUZZ_CHECK(Fuzz::countMessages("touch input support: Failed to parse") == (loaded ? 0 : 1),
        Fuzz::capturedMessages());
    FUZZ_CHECK(Fuzz::countMessages("specifies touchDevice but not name") == expected.missingNames,
        Fuzz::capturedMessages());
    for (auto it = expected.screens.cbegin(); it != expected.screens.cend(); ++it)
        FUZZ_CHECK(map.screenNameFor(it.key()) == it.value(), it.key().toUtf8());
    // A node the file does not name has no screen, and a load never invents one.
    const QString unnamed = QStringLiteral("/dev/input/not-in-any-file");
    if (!expected.screens.contains(unnamed))
        FUZZ_CHECK(map.screenNameFor(unnamed).isEmpty(), "invented a screen");

    Fuzz::countEvent(loaded ? "files loaded" : "files rejected");
    if (expected.missingNames)
        Fuzz::countEvent("outputs without a name");
    return 0;
}
