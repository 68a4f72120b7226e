// SPDX-License-Identifier: MIT
#include "plugin_sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "wait.h"

namespace kit {

// Helpers for tests that load plugins into a throw-away installation, with bounded waiting so that
// a stuck call ends the run instead of stalling it. The two counts here come from one
// callThreadCounts() result, so they belong together.
size_t busyCallThreads() {
    const CallThreadCounts counts = callThreadCounts();
    return counts.alive - counts.parked;
}

std::string builtPlugin(const std::string& fileName) {
    return std::string(RELIABILITY_PLUGIN_DIR) + "/" + fileName;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    // Cut to whole milliseconds: 0.0015 s becomes 1 ms.
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    return vrv::pollUntil(vrv::deadlineIn(span), 1, done);
}

void runWithin(const std::function<void()>& work, double seconds, const char* what) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not finish within %.0f s\n", what, seconds);
        std::fflush(stderr);
        std::abort();
    }
    // The future is ready just before the thread ends, so this join is short.
    runner.join();
}

PluginSandbox::PluginSandbox() {
    // Going on without the directory would let files written by relative path land wherever the
    // test was started.
    if (m_install.path().empty() || !m_cwd.entered()) std::abort();
}

void PluginSandbox::addBuilt(const std::string& fileName, const std::string& asName) {
    m_install.addPluginFile(builtPlugin(fileName), asName);
}

void PluginSandbox::writePluginFile(const std::string& name, const std::string& bytes) {
    m_install.writePluginFile(name, bytes);
}

wxFileName PluginSandbox::exePath() const { return wxFileName(m_install.exePath()); }

}  // namespace kit
