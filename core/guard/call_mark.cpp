// SPDX-License-Identifier: MIT
#include "call_mark.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace vrv::guard {

// Keeps the per-thread word that says which plugin call a thread is in, and the fixed table that
// the word's slot numbers index. registerPlugin completes a slot before it raises g_slotCount, and
// readers load that count first, so they find whole entries without a lock. The ID and the code
// range follow later through atomics in the slot. pluginSlot turns a mark's slot number into its
// entry; slotOfAddress finds a slot from an instruction address when a thread has no mark.
thread_local Mark t_callMark __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// Slots are filled in order and not removed, so an index stays valid and a mark can carry it.
PluginSlot g_slots[kMaxPlugins];
std::atomic<int> g_slotCount{0};

// The order is part of the crash record's format: a recorded entry 2 is read back as "Open".
const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

}  // namespace

const char* entryName(uint32_t entry) {
    if (entry < sizeof kEntryNames / sizeof kEntryNames[0]) return kEntryNames[entry];
    return "its own thread";
}

bool identityOf(const char* path, FileIdentity& identity) {
    struct stat info {};
    if (stat(path, &info) != 0) return false;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<int64_t>(info.st_size);
    // Widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
    identity.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

int registerPlugin(const char* fileName, const FileIdentity& identity) {
    // A file loaded again (the next start of a core in the same process)
    // keeps its slot: the table holds each file once.
    const int count = g_slotCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        // Only the stored length of the name is compared. The same name with a changed identity
        // gets a new slot.
        if (g_slots[i].identity == identity &&
            std::strncmp(g_slots[i].fileName, fileName, kFileNameMax - 1) == 0)
            return i;
    }
    if (count >= kMaxPlugins) return -1;
    PluginSlot& slot = g_slots[count];
    // strncpy writes no terminator when the name fills the limit, hence the explicit one below.
    std::strncpy(slot.fileName, fileName, kFileNameMax - 1);
    slot.fileName[kFileNameMax - 1] = '\0';
    slot.identity = identity;
    slot.id.store(0, std::memory_order_relaxed);
    slot.codeBegin.store(0, std::memory_order_relaxed);
    slot.codeEnd.store(0, std::memory_order_relaxed);
    g_slotCount.store(count + 1, std::memory_order_release);
    return count;
}

void setPluginId(int slot, uint32_t id) {
    if (slot >= 0 && slot < g_slotCount.load(std::memory_order_acquire))
        g_slots[slot].id.store(id, std::memory_order_release);
}

namespace {

struct SpanSearch {
    uintptr_t base;
    const char* name;
    // Starting values for min and max: the first segment replaces both, and an end still 0 means
    // that no segment was found.
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
};

int spanOf(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<SpanSearch*>(data);
    // Returning 0 moves dl_iterate_phdr to the next library, 1 ends the search.
    if (info->dlpi_addr != search->base || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->name) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        search->begin = std::min(search->begin, begin);
        search->end = std::max(search->end, begin + header.p_memsz);
    }
    return 1;
}

}  // namespace

void setPluginCode(int slot, void* handle) {
    if (slot < 0 || slot >= g_slotCount.load(std::memory_order_acquire) || handle == nullptr) return;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
    SpanSearch search{static_cast<uintptr_t>(map->l_addr), map->l_name};
    if (dl_iterate_phdr(spanOf, &search) == 0 || search.end == 0) return;
    // The begin goes first: a reader that acquires the end stored below also sees this begin.
    g_slots[slot].codeBegin.store(search.begin, std::memory_order_relaxed);
    g_slots[slot].codeEnd.store(search.end, std::memory_order_release);
}

const PluginSlot* pluginSlot(int slot) {
    if (slot < 0 || slot >= g_slotCount.load(std::memory_order_acquire)) return nullptr;
    return &g_slots[slot];
}

int slotOfAddress(uintptr_t address) {
    const int count = g_slotCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const uintptr_t end = g_slots[i].codeEnd.load(std::memory_order_acquire);
        // An end of 0 marks a slot without a recorded library; the range excludes its end.
        if (end != 0 && address >= g_slots[i].codeBegin.load(std::memory_order_relaxed) && address < end)
            return i;
    }
    return -1;
}

}  // namespace vrv::guard
