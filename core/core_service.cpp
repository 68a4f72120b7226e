#include "core_service.h"

#include "service_core.h"

CoreService::CoreService(const wxFileName& exePath) : m_core(std::make_unique<ServiceCore>(exePath)) {}

CoreService::~CoreService() = default;

void CoreService::setPluginDirectory(const wxString& directory) { m_core->setPluginDirectory(directory); }

void CoreService::setKeepLibrariesMapped(bool keep) { m_core->setKeepLibrariesMapped(keep); }

bool CoreService::Start() { return m_core->Start(); }

void CoreService::Stop() { m_core->Stop(); }

void CoreService::reloadSettings() { m_core->reloadSettings(); }

void CoreService::logStatistics() const { m_core->logStatistics(); }
