#include "plugin_file_check.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

template <typename Ehdr, typename Phdr>
bool checkSegments(std::ifstream& file, uint64_t fileSize, std::string& why) {
    Ehdr header;
    if (!file.seekg(0) || !file.read(reinterpret_cast<char*>(&header), sizeof header)) {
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
        file.seekg(std::streamoff(header.e_phoff + i * sizeof(Phdr)));
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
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

}  // namespace

bool segmentsWithinFile(const std::string& path, std::string& why) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return true;  // the loader reports what it cannot open
    const uint64_t fileSize = uint64_t(file.tellg());
    unsigned char ident[EI_NIDENT] = {};
    if (!file.seekg(0) || !file.read(reinterpret_cast<char*>(ident), sizeof ident)) return true;
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return true;
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            return checkSegments<Elf32_Ehdr, Elf32_Phdr>(file, fileSize, why);
        case ELFCLASS64:
            return checkSegments<Elf64_Ehdr, Elf64_Phdr>(file, fileSize, why);
        default:
            return true;
    }
}
