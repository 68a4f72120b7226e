// SPDX-License-Identifier: MIT
#include "core_service.h"

#include <utility>

#include "service_core.h"
#include "state_directory.h"
#include "wait.h"

CoreService::CoreService(const wxFileName& exePath) : m_core(std::make_unique<ServiceCore>(exePath)) {}

CoreService::~CoreService() {
    // Stopped by now: a call still inside FlatPluginEvent is a plugin's
    // thread that the core did not block and that has not come out in a
    // second. The core is then left to the end of the process rather than
    // freed under that thread, and the process ends.
    if (!m_core->detach(vrv::deadlineIn(std::chrono::seconds(1)))) static_cast<void>(m_core.release());
}

void CoreService::setPluginDirectory(const wxString& directory) { m_core->setPluginDirectory(directory); }

void CoreService::setPluginDirectories(const std::vector<wxString>& directories) {
    m_core->setPluginDirectories(directories);
}

void CoreService::setStateDirectory(const std::string& directory) { vrv::setStateDirectory(directory); }

void CoreService::setKeepLibrariesMapped(bool keep) { m_core->setKeepLibrariesMapped(keep); }

void CoreService::setWatchdog(long long periodMicroseconds, void (*ping)()) {
    m_core->setWatchdog(static_cast<int64_t>(periodMicroseconds) * 1000, ping);
}

void CoreService::setStopTakeover(std::function<void()> finish) {
    m_core->setStopTakeover(std::move(finish));
}

bool CoreService::Start() { return m_core->Start(); }

void CoreService::Stop() { m_core->Stop(); }

void CoreService::reloadSettings() { m_core->reloadSettings(); }

void CoreService::logStatistics() const { m_core->logStatistics(); }
