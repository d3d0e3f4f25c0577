// Without libFuzzer: runs every file of the corpus folders (or files) given on the command line,
// or of the target's checked-in corpus when none is given, once each.
#include "fuzzcommon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstdio>

namespace {

int runFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray bytes = file.readAll();
    LLVMFuzzerTestOneInput(
        reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    QStringList paths;
    for (int i = 1; i < argc; ++i)
        paths << QString::fromLocal8Bit(argv[i]);
    if (paths.isEmpty())
        paths << QStringLiteral(FUZZ_CORPUS);

    int inputs = 0;
    int errors = 0;
    for (const QString &path : qAsConst(paths)) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            errors += runFile(path);
            ++inputs;
            continue;
        }
        const QStringList names = QDir(path).entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            errors += runFile(QDir(path).filePath(name));
            ++inputs;
        }
    }
    std::fprintf(stderr, "ran %d inputs\n", inputs);
    // An empty corpus would make this test pass without checking anything.
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return errors ? 1 : 0;
}
