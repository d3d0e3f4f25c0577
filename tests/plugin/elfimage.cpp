/*
 * Loads a whole ELF file into memory and answers queries about its sections and dynamic symbols
 * from that buffer. load() must succeed first, because it checks the file header and stores where
 * the section header table is. Later queries cut byte ranges out with slice(), which refuses
 * anything outside the buffer, and copy them into the structures of elf.h. Failures pass through
 * fail(), which keeps the message for errorString() while the false result travels up to the
 * caller.
 */
#include "elfimage.h"

#include <QtCore/QFile>

#include <cstring>
#include <elf.h>

namespace {

// The size must match exactly, so the empty array that slice() gives for a bad range is refused
// here and the value stays untouched. Copying avoids reading a structure at an unaligned address.
template <typename T> bool readStruct(const QByteArray &bytes, T *value)
{
    if (bytes.size() != int(sizeof(T)))
        return false;
    std::memcpy(value, bytes.constData(), sizeof(T));
    return true;
}

// Reads the zero-terminated string at an offset of a string table. An offset past the end or a
// missing terminator gives a null string, not an error.
QString cString(const QByteArray &table, quint64 offset)
{
    if (offset >= quint64(table.size()))
        return QString();
    const char *start = table.constData() + offset;
    const void *end = std::memchr(start, 0, size_t(table.size() - int(offset)));
    if (!end)
        return QString();
    return QString::fromLatin1(start, int(static_cast<const char *>(end) - start));
}

} // namespace

// Const queries can call this because the message is mutable. A later success does not clear it.
bool ElfImage::fail(const QString &message) const
{
    error = message;
    return false;
}

QByteArray ElfImage::slice(quint64 offset, quint64 size) const
{
    const quint64 total = quint64(image.size());
    // Subtracting avoids the overflow that offset + size could have, and the first test keeps the
    // subtraction from going below zero. With 100 bytes, offset 90 and size 20 fail because 20 >
    // 10. A size of 0 also gives an empty array, so callers must tell that case apart.
    if (offset > total || size > total - offset)
        return QByteArray();
    return image.mid(int(offset), int(size));
}

bool ElfImage::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    image = file.readAll();

    Elf64_Ehdr header;
    if (!readStruct(slice(0, sizeof header), &header))
        return fail(QStringLiteral("%1: shorter than an ELF header").arg(path));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return fail(QStringLiteral("%1: no ELF magic").arg(path));
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail(QStringLiteral("%1: not a 64-bit little-endian ELF file").arg(path));
    // Headers are later located in steps of sizeof(Elf64_Shdr), so another entry size would put
    // every one after the first in the wrong place.
    if (header.e_shentsize != sizeof(Elf64_Shdr))
        return fail(QStringLiteral("%1: unexpected section header size %2")
                        .arg(path)
                        .arg(header.e_shentsize));
    sectionHeaderOffset = header.e_shoff;
    sectionCount = header.e_shnum;
    sectionNameIndex = header.e_shstrndx;
    // Also refuses a file without sections, since index 0 is not below a count of 0.
    if (sectionNameIndex >= sectionCount)
        return fail(QStringLiteral("%1: section name table index out of range").arg(path));
    return true;
}

bool ElfImage::sectionHeader(int index, QByteArray *header) const
{
    if (index < 0 || index >= sectionCount)
        return fail(QStringLiteral("section index %1 out of range").arg(index));
    *header = slice(sectionHeaderOffset + quint64(index) * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
    // The table's position is first checked here, one header at a time, not in load().
    if (header->isEmpty())
        return fail(QStringLiteral("section header %1 lies outside the file").arg(index));
    return true;
}

bool ElfImage::readSection(int index, Section *result) const
{
    QByteArray bytes;
    Elf64_Shdr header;
    if (!sectionHeader(index, &bytes) || !readStruct(bytes, &header))
        return false;
    result->type = header.sh_type;
    result->address = header.sh_addr;
    result->alignment = header.sh_addralign;
    result->contents.clear();
    // A NOBITS section such as .bss has a size in memory but no bytes in the file. Empty sections
    // are skipped too, as their empty slice would look like a failure.
    if (header.sh_type != SHT_NOBITS && header.sh_size > 0) {
        result->contents = slice(header.sh_offset, header.sh_size);
        if (result->contents.isEmpty())
            return fail(QStringLiteral("section %1 lies outside the file").arg(index));
    }

    Elf64_Shdr namesHeader;
    if (!sectionHeader(sectionNameIndex, &bytes) || !readStruct(bytes, &namesHeader))
        return false;
    result->name = cString(slice(namesHeader.sh_offset, namesHeader.sh_size), header.sh_name);
    return true;
}

// Returns the first match in table order and leaves the result alone otherwise. An unreadable
// section before the match ends the search with an error.
bool ElfImage::section(const QString &name, Section *result) const
{
    for (int i = 0; i < sectionCount; ++i) {
        Section candidate;
        if (!readSection(i, &candidate))
            return false;
        if (candidate.name == name) {
            *result = candidate;
            return true;
        }
    }
    return fail(QStringLiteral("no section %1").arg(name));
}

bool ElfImage::definedDynamicSymbols(QList<Symbol> *result) const
{
    result->clear();
    for (int i = 0; i < sectionCount; ++i) {
        QByteArray bytes;
        Elf64_Shdr header;
        if (!sectionHeader(i, &bytes) || !readStruct(bytes, &header))
            return false;
        if (header.sh_type != SHT_DYNSYM)
            continue;
        if (header.sh_entsize != sizeof(Elf64_Sym))
            return fail(QStringLiteral(".dynsym entry size %1").arg(header.sh_entsize));
        // For a symbol table, sh_link is the index of the string table that holds its names.
        Section names;
        if (!readSection(int(header.sh_link), &names))
            return false;
        const QByteArray table = slice(header.sh_offset, header.sh_size);
        if (table.isEmpty())
            return fail(QStringLiteral(".dynsym lies outside the file"));
        // Entry 0 is the reserved null symbol.
        for (int offset = int(sizeof(Elf64_Sym)); offset + int(sizeof(Elf64_Sym)) <= table.size();
             offset += int(sizeof(Elf64_Sym))) {
            // The loop condition guarantees a full entry, so this read cannot fail. Trailing bytes
            // that do not fill an entry are ignored.
            Elf64_Sym entry;
            readStruct(table.mid(offset, sizeof entry), &entry);
            if (entry.st_shndx == SHN_UNDEF)
                continue;
            Symbol symbol;
            symbol.name = cString(names.contents, entry.st_name);
            // st_info packs two values: 0x12 is type 2 (STT_FUNC) in the low four bits and binding
            // 1 (STB_GLOBAL) in the high four.
            symbol.type = ELF64_ST_TYPE(entry.st_info);
            symbol.binding = ELF64_ST_BIND(entry.st_info);
            symbol.visibility = ELF64_ST_VISIBILITY(entry.st_other);
            result->append(symbol);
        }
        return true;
    }
    return fail(QStringLiteral("no .dynsym section"));
}
