// SPDX-License-Identifier: MIT
#include "plugin_file_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Reads exactly `size` bytes at `offset`; false when the file ends first or
// the read fails.
bool readAt(int fd, uint64_t offset, void* into, size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size != 0) {
        const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += uint64_t(got);
        size -= size_t(got);
    }
    return true;
}

template <typename Ehdr, typename Phdr>
bool checkSegments(int fd, uint64_t fileSize, std::string& why) {
    Ehdr header;
    if (!readAt(fd, 0, &header, sizeof header)) {
        why = "ELF header cut short";
        return false;
    }
    if (header.e_phentsize != sizeof(Phdr)) return true;  // not ours to judge; the loader refuses it
    const uint64_t tableEnd = uint64_t(header.e_phoff) + uint64_t(header.e_phnum) * sizeof(Phdr);
    if (tableEnd > fileSize) {
        why = "program headers cut short";
        return false;
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        if (!readAt(fd, uint64_t(header.e_phoff) + i * sizeof(Phdr), &segment, sizeof segment)) {
            why = "program headers unreadable";
            return false;
        }
        if (segment.p_type == PT_LOAD && uint64_t(segment.p_offset) + uint64_t(segment.p_filesz) > fileSize) {
            why = "loadable segment cut short";
            return false;
        }
    }
    return true;
}

// Whether `symbol` is the C++ name of a function called `entry` at
// namespace scope: "_Z4Load..." at the top, "_ZN...4LoadE..." in a
// namespace.
bool isMangledEntry(const std::string& symbol, const std::string& entry) {
    const std::string part = std::to_string(entry.size()) + entry;
    if (symbol.rfind("_Z" + part, 0) == 0) return true;
    return symbol.rfind("_ZN", 0) == 0 && symbol.find(part + "E") != std::string::npos;
}

// The first defined function in the dynamic symbol table whose name is the
// C++ form of `entry`; empty when there is none or the table is unreadable.
template <typename Ehdr, typename Shdr, typename Sym>
std::string findMangled(int fd, uint64_t fileSize, const std::string& entry) {
    Ehdr header;
    if (!readAt(fd, 0, &header, sizeof header) || header.e_shentsize != sizeof(Shdr)) return "";
    if (uint64_t(header.e_shoff) + uint64_t(header.e_shnum) * sizeof(Shdr) > fileSize) return "";
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Shdr table;
        if (!readAt(fd, uint64_t(header.e_shoff) + i * sizeof(Shdr), &table, sizeof table)) return "";
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= header.e_shnum) continue;
        Shdr names;
        if (!readAt(fd, uint64_t(header.e_shoff) + table.sh_link * sizeof(Shdr), &names, sizeof names))
            return "";
        if (uint64_t(table.sh_offset) + table.sh_size > fileSize ||
            uint64_t(names.sh_offset) + names.sh_size > fileSize)
            return "";
        std::string strings(names.sh_size, '\0');
        if (!readAt(fd, names.sh_offset, strings.data(), strings.size())) return "";
        for (uint64_t at = 0; at + sizeof(Sym) <= table.sh_size; at += sizeof(Sym)) {
            Sym symbol;
            if (!readAt(fd, table.sh_offset + at, &symbol, sizeof symbol)) return "";
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.size()) continue;
            const std::string name(strings.c_str() + symbol.st_name);
            if (isMangledEntry(name, entry)) return name;
        }
    }
    return "";
}

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

}  // namespace

PluginFileVerdict checkPluginFile(const std::string& path, std::string& why) {
    // A link is followed: a link to a plugin is a plugin. What it leads to
    // must be a regular file before it is opened.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return PluginFileVerdict::Loadable;  // the loader reports it
    if (!S_ISREG(info.st_mode)) {
        why = kindOf(info.st_mode);
        return PluginFileVerdict::NotRegular;
    }
    // Should the file be swapped for a FIFO meanwhile, the open still does
    // not wait, and the descriptor is checked again.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return PluginFileVerdict::Loadable;
    if (fstat(fd.get(), &info) != 0) return PluginFileVerdict::Loadable;
    if (!S_ISREG(info.st_mode)) {
        why = kindOf(info.st_mode);
        return PluginFileVerdict::NotRegular;
    }
    const uint64_t fileSize = uint64_t(info.st_size);
    unsigned char ident[EI_NIDENT] = {};
    if (!readAt(fd.get(), 0, ident, sizeof ident)) return PluginFileVerdict::Loadable;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return PluginFileVerdict::Loadable;
    bool whole = true;
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            whole = checkSegments<Elf32_Ehdr, Elf32_Phdr>(fd.get(), fileSize, why);
            break;
        case ELFCLASS64:
            whole = checkSegments<Elf64_Ehdr, Elf64_Phdr>(fd.get(), fileSize, why);
            break;
        default:
            break;
    }
    return whole ? PluginFileVerdict::Loadable : PluginFileVerdict::Broken;
}

bool segmentsWithinFile(const std::string& path, std::string& why) {
    return checkPluginFile(path, why) == PluginFileVerdict::Loadable;
}

std::string mangledEntryPoint(const std::string& path, const std::string& entry) {
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    unsigned char ident[EI_NIDENT] = {};
    if (!readAt(fd.get(), 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return "";
    const uint64_t fileSize = uint64_t(info.st_size);
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            return findMangled<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(fd.get(), fileSize, entry);
        case ELFCLASS64:
            return findMangled<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(fd.get(), fileSize, entry);
        default:
            return "";
    }
}
