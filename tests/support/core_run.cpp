// SPDX-License-Identifier: MIT
#include "core_run.h"

#include <cstring>
#include <map>
#include <thread>

#include "event_record.h"
#include "status_not_written.h"
#include "wait.h"

namespace kit {

_PlugInEvent event(uint32_t sourceId, uint32_t flags, uint32_t eventClass, uint32_t cookie) {
    _PlugInEvent e = PE_RECORD_INIT(_PlugInEvent);
    e.sourceId = sourceId;
    e.flags = flags;
    e.eventClass = eventClass;
    e.replyCookie = cookie;
    return e;
}

void CoreRun::start() {
    ASSERT_FALSE(m_core) << "core already running";
    m_core = std::make_unique<ServiceCore>(wxFileName(m_dir.exePath()));
    // Memory stays below the limit unless a test raises it.
    std::shared_ptr<std::atomic<bool>> high = m_memoryHigh;
    m_core->setSupervisionSeams(
        {nullptr, [high] { return high->load() ? 0xF0000000u : 0x100000u; }, nullptr});
    ASSERT_TRUE(m_core->Start());
}

void CoreRun::stop() {
    if (!m_core) return;
    m_core->Stop();
    m_core.reset();
}

void CoreRun::TearDown() {
    stop();
    const std::vector<kit::Record> records = m_rec.all();
    for (const std::string& fault : bufferFaults(records)) ADD_FAILURE() << fault;
    for (const kit::Record& r : records) {
        if (r.sendEnd()) {
            EXPECT_EQ(r.str("ret"), "0") << r.plugin() << " point " << r.str("point");
        }
    }
}

int32_t CoreRun::send(const _PlugInEvent& e) {
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    EXPECT_EQ(FlatPluginEvent(&e, &result), 0);
    return result.status;
}

int32_t CoreRun::send(_PlugInEvent e, const std::string& data) {
    // A buffer of our own that is spoilt as soon as the call returns, so a
    // core that kept the pointer instead of copying shows in the bytes.
    std::vector<char> buffer(data.begin(), data.end());
    e.data = buffer.data();
    e.length = static_cast<uint32_t>(buffer.size());
    const int32_t status = send(e);
    std::memset(buffer.data(), 0xEE, buffer.size());
    return status;
}

std::vector<kit::Record> CoreRun::deliveriesIn(const std::vector<kit::Record>& records,
                                               const std::string& prefix, const std::string& plugin) {
    return kit::select(records, [&](const kit::Record& r) {
        if (r.entry() != "Write" && !(r.entry() == "IOCTL" && r.num("request") != 1)) return false;
        if (!plugin.empty() && r.plugin() != plugin) return false;
        return r.str("bytes").rfind(prefix, 0) == 0;
    });
}

std::vector<Sent> CoreRun::sends(const std::string& plugin, const std::string& point) const {
    // A copy's calls on one thread never overlap, so each end belongs to the
    // latest begin of its thread.
    std::vector<Sent> out;
    std::map<std::string, size_t> open;
    for (const kit::Record& r : m_rec.all()) {
        if (r.entry() != "Send") continue;
        if (!plugin.empty() && r.plugin() != plugin) continue;
        if (!point.empty() && r.str("point") != point) continue;
        const std::string thread = r.plugin() + "/" + r.str("tid");
        if (r.str("phase") == "begin") {
            open[thread] = out.size();
            out.push_back({r, {}});
        } else if (auto it = open.find(thread); it != open.end()) {
            out[it->second].end = r;
            open.erase(it);
        }
    }
    return out;
}

bool CoreRun::waitUntil(const std::function<bool(const std::vector<kit::Record>&)>& done) const {
    return vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(20)), 5, [&] { return done(m_rec.all()); });
}

bool CoreRun::waitForDeliveries(const std::string& prefix, const std::string& plugin, size_t n) {
    return waitUntil([&](const std::vector<kit::Record>& records) {
        return deliveriesIn(records, prefix, plugin).size() >= n;
    });
}

bool CoreRun::waitForSends(const std::string& plugin, const std::string& point, size_t n) {
    return waitUntil([&](const std::vector<kit::Record>& records) {
        size_t count = 0;
        for (const kit::Record& r : records)
            count += r.sendEnd() && r.plugin() == plugin && r.str("point") == point ? 1 : 0;
        return count >= n;
    });
}

std::string CoreRun::how(const kit::Record& r) {
    if (r.entry() == "Write") return "W";
    std::string how = "I";
    how += r.str("request");
    return how;
}

}  // namespace kit
