/* SPDX-License-Identifier: MIT */
// Which plugin's code each thread runs. A thread that calls into a plugin
// sets its mark for the length of the call: one thread-local word, so that
// the handler of a fatal signal can tell whose code the thread was in. The
// plugins themselves are kept in a fixed table that the handler can read
// without allocating or locking: file, ID, file identity and the address
// range of the code.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace vrv::guard {

// The mark of a call: 0 for none, else the plugin's table slot + 1 above
// the entry point's index (PlugInEntry; kOwnThread for code found by its
// address).
using Mark = uint32_t;
constexpr uint32_t kOwnThread = 0xff;
inline Mark markOf(int slot, uint32_t entry) {
    return slot < 0 ? 0 : (static_cast<uint32_t>(slot + 1) << 8) | (entry & 0xff);
}
inline int slotOf(Mark mark) { return static_cast<int>(mark >> 8) - 1; }
inline uint32_t entryOf(Mark mark) { return mark & 0xff; }
// The name of an entry point ("Load", ..., "IOCTL"); "its own thread" for
// kOwnThread.
const char* entryName(uint32_t entry);

// The thread's mark. Initial-exec: reading it in a signal handler allocates
// nothing.
extern thread_local Mark t_callMark __attribute__((tls_model("initial-exec")));

// Sets the thread's mark for its scope: a store before the call and one
// after.
class CallMark {
  public:
    explicit CallMark(Mark mark) : m_previous(t_callMark) {
        t_callMark = mark;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~CallMark() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_callMark = m_previous;
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;

  private:
    Mark m_previous;
};

// What identifies a plugin's file: an updated file is another plugin.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path`; false when it cannot be read.
bool identityOf(const char* path, FileIdentity& identity);

constexpr int kMaxPlugins = 512;
constexpr size_t kFileNameMax = 128;

struct PluginSlot {
    char fileName[kFileNameMax];
    FileIdentity identity;
    std::atomic<uint32_t> id{0};
    // The span of the library's loaded segments; 0 and 0 before it loads.
    std::atomic<uintptr_t> codeBegin{0};
    std::atomic<uintptr_t> codeEnd{0};
};

// A slot for a plugin file about to be loaded (main thread); -1 when the
// table is full (its calls then carry no mark).
int registerPlugin(const char* fileName, const FileIdentity& identity);
void setPluginId(int slot, uint32_t id);
// Records where the library of `handle` (from dlopen) is mapped.
void setPluginCode(int slot, void* handle);
// The slot, or null.
const PluginSlot* pluginSlot(int slot);
// The slot whose code holds `address`; -1 when none. Async-signal-safe.
int slotOfAddress(uintptr_t address);

}  // namespace vrv::guard
