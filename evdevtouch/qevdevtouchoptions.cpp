#include "qevdevtouchoptions_p.h"
#include "qtouchcalibration_p.h"

#include <QtCore/QSet>
#include <QtCore/QVector>

#include <functional>
#include <initializer_list>

namespace {

// One option: its name, and what its value may be. Without a value the entry is the name alone;
// with one it is "name=value". An option that only acts together with another names it in
// requires.
struct Option
{
    QLatin1String name;
    // Null for a flag. Otherwise stores the value and returns false when it is not acceptable.
    std::function<bool(QEvdevTouchOptions *, const QString &)> value;
    // What the value must be, for the warning about one that is not.
    const char *expected;
    const char *requires;
    // For a flag.
    bool QEvdevTouchOptions::*flag;
};

Option flag(const char *name, bool QEvdevTouchOptions::*member)
{
    return { QLatin1String(name), nullptr, nullptr, nullptr, member };
}

// A decimal number written with digits only: no sign, no blanks, no base prefix.
bool parseDigits(const QString &text, int minimum, int maximum, int *result)
{
    if (text.isEmpty() || text.size() > 10)
        return false;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value < minimum || value > maximum)
        return false;
    *result = int(value);
    return true;
}

Option number(const char *name, int QEvdevTouchOptions::*member, int minimum, int maximum,
    const char *expected, const char *requires = nullptr)
{
    auto store = [member, minimum, maximum](QEvdevTouchOptions *options, const QString &text) {
        return parseDigits(text, minimum, maximum, &(options->*member));
    };
    return { QLatin1String(name), store, expected, requires, nullptr };
}

Option oneOf(const char *name, int QEvdevTouchOptions::*member, std::initializer_list<int> allowed,
    const char *expected)
{
    const QVector<int> values(allowed);
    auto store = [member, values](QEvdevTouchOptions *options, const QString &text) {
        // Written exactly as listed: "090" is no other spelling of 90.
        for (const int value : values) {
            if (text == QString::number(value)) {
                options->*member = value;
                return true;
            }
        }
        return false;
    };
    return { QLatin1String(name), store, expected, nullptr, nullptr };
}

Option calibrationOption()
{
    auto store = [](QEvdevTouchOptions *options, const QString &text) {
        if (!QTouchCalibration::parse(text, &options->calibration))
            return false;
        options->hasCalibration = true;
        return true;
    };
    return { QLatin1String("calibration"), store,
        "six numbers a,b,c,d,e,f separated by ',', each from -1000 to 1000", nullptr, nullptr };
}

// Adding an option is one line here.
const QVector<Option> &optionTable()
{
    static const QVector<Option> table {
        oneOf("rotate", &QEvdevTouchOptions::rotationAngle, { 90, 180, 270 }, "90, 180 or 270"),
        flag("invertx", &QEvdevTouchOptions::invertX),
        flag("inverty", &QEvdevTouchOptions::invertY),
        flag("force_window", &QEvdevTouchOptions::forceWindow),
        flag("filtered", &QEvdevTouchOptions::filtered),
        flag("grab", &QEvdevTouchOptions::grab),
        flag("nohotplug", &QEvdevTouchOptions::noHotplug),
        number("prediction", &QEvdevTouchOptions::prediction, 0, 1000,
            "a whole number of milliseconds from 0 to 1000", "filtered"),
        calibrationOption(),
    };
    return table;
}

const Option *findOption(const QString &name)
{
    for (const Option &option : optionTable()) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

QString quoted(const QString &entry)
{
    return QLatin1Char('"') + entry + QLatin1Char('"');
}

} // namespace

QEvdevTouchOptions::QEvdevTouchOptions(const QString &spec)
{
    // A repeated entry is warned about once. Past the first few, ignored entries are only
    // counted: a string of thousands of them would otherwise bury everything else in the log.
    QSet<QString> seen;
    int unlisted = 0;
    const auto ignore = [this, &seen, &unlisted](const QString &text) {
        if (seen.contains(text))
            return;
        seen.insert(text);
        if (ignored.size() < maxListedProblems)
            ignored << text;
        else
            ++unlisted;
    };
    const auto ignoreOption = [&ignore](const QString &entry, const QString &reason) {
        ignore(QLatin1String("evdevtouch: ignoring option ") + quoted(entry) + QLatin1String(": ")
            + reason);
    };

    // First every entry is checked on its own; an option that needs another one is known to be
    // without effect only once all are read.
    struct Accepted
    {
        const Option *option;
        QString entry;
        QString value;
    };
    QVector<Accepted> accepted;
    QSet<QLatin1String> acceptedNames;
    const auto accept = [&accepted, &acceptedNames](const Accepted &a) {
        accepted.append(a);
        acceptedNames.insert(a.option->name);
    };
    const QStringList entries = spec.split(QLatin1Char(':'));
    for (const QString &entry : entries) {
        // Empty parts come from "::" and from a string of nodes only; nodes are the manager's.
        if (entry.isEmpty() || entry.startsWith(QLatin1String("/dev/")))
            continue;
        const int equals = entry.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? entry : entry.left(equals);
        const Option *option = findOption(name);
        if (!option) {
            ignore(QLatin1String("evdevtouch: ignoring unknown option ") + quoted(entry));
            continue;
        }
        if (!option->value) {
            if (equals >= 0)
                ignoreOption(entry, QStringLiteral("it takes no value"));
            else
                accept({ option, entry, QString() });
            continue;
        }
        QEvdevTouchOptions scratch;
        const QString value = equals < 0 ? QString() : entry.mid(equals + 1);
        if (equals < 0 || !option->value(&scratch, value)) {
            ignoreOption(
                entry, QLatin1String("the value must be ") + QLatin1String(option->expected));
            continue;
        }
        accept({ option, entry, value });
    }

    // The entry that took effect, per option in the order of the table.
    QVector<QString> applied(optionTable().size());
    for (const Accepted &a : qAsConst(accepted)) {
        if (a.option->requires) {
            const QLatin1String required(a.option->requires);
            if (!acceptedNames.contains(required)) {
                ignoreOption(
                    a.entry, QLatin1String("it has no effect without ") + quoted(required));
                continue;
            }
        }
        // Repeated entries each apply in turn: the last one wins.
        if (a.option->flag)
            this->*(a.option->flag) = true;
        else
            a.option->value(this, a.value);
        applied[int(a.option - optionTable().constData())] = a.entry;
    }
    QStringList appliedEntries;
    for (const QString &entry : qAsConst(applied)) {
        if (!entry.isEmpty())
            appliedEntries << entry;
    }
    effective = appliedEntries.join(QLatin1Char(':'));

    if (unlisted > 0)
        ignored << QStringLiteral(
            "evdevtouch: ignoring %1 more unknown or unusable options, not listed one by one")
                       .arg(unlisted);
}

void QEvdevTouchOptions::warnAboutProblems() const
{
    for (const QString &problem : ignored)
        qWarning("%s", qPrintable(problem));
}

QTransform QEvdevTouchOptions::positionTransform(const QTransform &fallbackCalibration) const
{
    const auto mirrored = [](qreal sx, qreal sy) {
        return QTransform::fromTranslate(0.5, 0.5).scale(sx, sy).translate(-0.5, -0.5);
    };
    QTransform transform;
    if (rotationAngle)
        transform = QTransform::fromTranslate(0.5, 0.5)
                        .rotate(rotationAngle, Qt::ZAxis)
                        .translate(-0.5, -0.5);
    if (invertX)
        transform *= mirrored(-1, 1);
    if (invertY)
        transform *= mirrored(1, -1);
    // Measured on positions as rotated and mirrored, so applied after them.
    transform *= hasCalibration ? calibration : fallbackCalibration;
    return transform;
}
