#ifndef ELFIMAGE_H
#define ELFIMAGE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Just enough of a 64-bit little-endian ELF reader to look at a built plugin module the way the
// loader and the dynamic linker do, without trusting the toolchain's own tools. Every offset is
// bounds-checked: a truncated or foreign file gives an error, never a read past the buffer.
class ElfImage
{
public:
    struct Section
    {
        QString name;
        quint32 type = 0;
        quint64 address = 0;
        quint64 alignment = 0;
        QByteArray contents;
    };

    struct Symbol
    {
        QString name;
        unsigned char type = 0; // STT_*
        unsigned char binding = 0; // STB_*
        unsigned char visibility = 0; // STV_*
    };

    bool load(const QString &path);
    QString errorString() const { return error; }

    // False when there is no section of that name.
    bool section(const QString &name, Section *result) const;

    // The entries of .dynsym that the module defines itself (section index not SHN_UNDEF).
    bool definedDynamicSymbols(QList<Symbol> *result) const;

private:
    bool fail(const QString &message) const;
    bool readSection(int index, Section *result) const;
    bool sectionHeader(int index, QByteArray *header) const;
    QByteArray slice(quint64 offset, quint64 size) const;

    QByteArray image;
    quint64 sectionHeaderOffset = 0;
    int sectionCount = 0;
    int sectionNameIndex = 0;
    mutable QString error;
};

#endif
