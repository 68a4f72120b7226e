// SPDX-License-Identifier: MIT
// archiver: a C++ plugin built out of tree against the installed SDK. It
// takes records of kRecordClass by Write, keeps each buffer and hands it to a
// worker thread that copies and releases it (possibly before Write has
// returned), answers requests of kQueryClass with the number archived, and
// writes the service's status document into archiver-<ID>.out in the
// service's working directory.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vurevevuvo/plugin.h>

namespace {

constexpr uint32_t kId = 0x7E570003u;
constexpr uint32_t kRecordClass = 0x01000040u;
constexpr uint32_t kQueryClass = 0x00000080u;
constexpr uint32_t kAnswerClass = 0x00000081u;

// Shared by the entry points and the worker thread. The lock guards pending, records and stop;
// send is set in Load, before the worker exists, and only read afterwards.
struct Archive {
    PlugInEventCallback send = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<void*> pending;
    std::vector<std::string> records;
    bool stop = false;
    std::thread worker;
};
Archive* g_archive = nullptr;

// Both callers run this without the lock, so a slow callback does not hold up Write.
int32_t sendEvent(_PlugInEvent& event) {
    PlugInEventResult result = PE_RECORD_INIT(PlugInEventResult);
    g_archive->send(&event, &result);
    return result.status;
}

void release(void* data) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = kId;
    event.flags = PE_RELEASE;
    event.data = data;
    sendEvent(event);
}

// Takes buffers oldest first. A stop ends the loop only once pending is empty, so whatever was
// queued before Close is still copied and released.
void work() {
    std::unique_lock<std::mutex> guard(g_archive->lock);
    for (;;) {
        g_archive->wake.wait(guard, [] { return g_archive->stop || !g_archive->pending.empty(); });
        if (g_archive->pending.empty()) return;
        void* data = g_archive->pending.front();
        g_archive->pending.pop_front();
        // Copied before the release, after which the buffer is no longer ours. Since the record is
        // also counted first, a host that has seen 20 releases gets at least 20 from Read.
        g_archive->records.emplace_back(static_cast<const char*>(data));
        guard.unlock();
        release(data);
        guard.lock();
    }
}

}  // namespace

int32_t Load(void* in, void* out) {
    const auto* load = static_cast<const PlugInLoadIn*>(in);
    auto* info = static_cast<PlugInLoadOut*>(out);
    g_archive = new Archive;
    g_archive->send = load->eventCallback;
    info->id = kId;
    info->services[0] = PE_WRITE_MASK(kRecordClass);   // records on PE_SELECT_1
    info->services[1] = PE_REQUEST_MASK(kQueryClass);  // queries on PE_SELECT_2
    info->acceptsWrite = 1;
    info->acceptsRead = 1;
    PE_LOG(LOG_INFO, "archiver: loaded, SDK %s", PE_SDK_VERSION_STRING);
    return 0;
}

int32_t Open(void*, void*) {
    g_archive->worker = std::thread(work);
    return 0;
}

int32_t Write(void* in, void* out) {
    const auto* write = static_cast<const PlugInWriteIn*>(in);
    // The zero length must be refused before the next check, where length - 1 would wrap around.
    if (write->eventClass != kRecordClass || write->data == nullptr || write->length == 0) return 0;
    const auto* bytes = static_cast<const char*>(write->data);
    // The worker copies up to the first NUL and is given no length, so an unterminated buffer
    // would be read past its end. A refused record leaves keepData untouched.
    if (bytes[write->length - 1] != '\0') return 0;  // records are terminated text
    // Set before the buffer is queued, because the worker may release it as soon as the lock is
    // free.
    static_cast<PlugInWriteOut*>(out)->keepData = 1;
    std::lock_guard<std::mutex> guard(g_archive->lock);
    g_archive->pending.push_back(write->data);
    g_archive->wake.notify_one();
    return 0;
}

int32_t Read(void* in, void*) {
    const auto* read = static_cast<const PlugInReadIn*>(in);
    // Without a cookie there is no request to tie an answer to.
    if (read->replyCookie == 0) return 0;
    std::string text;
    {
        // Held for the count only and given up before the reply is sent.
        std::lock_guard<std::mutex> guard(g_archive->lock);
        text = "archived " + std::to_string(g_archive->records.size());
    }
    _PlugInEvent reply = PE_RECORD_INIT(_PlugInEvent);
    reply.sourceId = kId;
    reply.replyCookie = read->replyCookie;
    reply.flags = PE_SELECT_2;
    reply.eventClass = kAnswerClass;
    reply.data = text.data();
    // The terminator is not counted: "archived 20" goes out as 11 bytes.
    reply.length = static_cast<uint32_t>(text.size());
    sendEvent(reply);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    const auto* ioctl = static_cast<const PlugInIoctlIn*>(in);
    if (ioctl->request != PE_IOCTL_TARGETED || ioctl->block.data == nullptr) return 0;
    char name[64];
    std::snprintf(name, sizeof name, "archiver-%08x.out", kId);
    // Append mode keeps earlier documents, one after the other with a newline between.
    if (FILE* file = std::fopen(name, "a")) {
        std::fwrite(ioctl->block.data, 1, ioctl->block.length, file);
        std::fputc('\n', file);
        std::fclose(file);
    }
    return 0;
}

int32_t Close(void*, void*) {
    {
        // Changed under the lock, so the worker cannot miss the wake-up between testing stop and
        // going to sleep.
        std::lock_guard<std::mutex> guard(g_archive->lock);
        g_archive->stop = true;
        g_archive->wake.notify_one();
    }
    // Not joinable if Open never ran. The join has to come before Unload deletes the archive that
    // the worker uses.
    if (g_archive->worker.joinable()) g_archive->worker.join();
    return 0;
}

int32_t Unload(void*, void*) {
    delete g_archive;
    g_archive = nullptr;
    return 0;
}
