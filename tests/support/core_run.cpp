// SPDX-License-Identifier: MIT
#include "core_run.h"

#include <algorithm>
#include <vector>

#include <wx/filename.h>

#include "status_not_written.h"

namespace kit {

// Runs one core at a time in the fixture's directory, passes events to it through FlatPluginEvent,
// and at teardown checks the recorded calls for buffer faults and failed sends. stop destroys the
// core, so a test can start a fresh one.
CoreRun::Running CoreRun::start() {
    EXPECT_FALSE(m_core) << "core already running";
    m_core = std::make_unique<ServiceCore>(wxFileName(m_dir.exePath()));
    // Memory stays below the limit unless a test raises it.
    std::shared_ptr<std::atomic<bool>> high = m_memoryHigh;
    m_core->setSupervisionSeams(
        {nullptr, [high] { return high->load() ? 0xF0000000u : 0x100000u; }, nullptr});
    EXPECT_TRUE(m_core->Start());
    return Running(*this);
}

void CoreRun::stop() {
    if (!m_core) return;
    m_core->Stop();
    m_core.reset();
}

void CoreRun::TearDown() {
    // The core goes before the journal is read; buffers it still held would otherwise count as
    // never freed.
    stop();
    const std::vector<Call> calls = journal.all();
    for (const std::string& fault : bufferFaults(calls)) ADD_FAILURE() << fault;
    for (const Call& c : calls) {
        if (c.entry == "Sent") {
            EXPECT_EQ(c.result, 0) << c.plugin << " sending in " << c.in;
        }
    }
}

int32_t CoreRun::send(const _PlugInEvent& e) {
    // The preset status shows up in the result if the call returns 0 without writing one.
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    EXPECT_EQ(FlatPluginEvent(&e, &result), 0);
    return result.status;
}

int32_t CoreRun::send(_PlugInEvent e, const std::string& data) {
    std::vector<char> buffer(data.begin(), data.end());
    e.data = buffer.data();
    e.length = static_cast<uint32_t>(buffer.size());
    const int32_t status = send(e);
    // Overwritten once the call is back: a core that kept the pointer instead of copying would
    // deliver 0xEE bytes.
    std::fill(buffer.begin(), buffer.end(), char(0xEE));
    return status;
}

}  // namespace kit
