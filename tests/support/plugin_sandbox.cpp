// SPDX-License-Identifier: MIT
#include "plugin_sandbox.h"
#include "trampoline.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kit {

size_t busyCallThreads() {
    const CallThreadCounts counts = callThreadCounts();
    return counts.alive - counts.parked;
}

std::string builtPlugin(const std::string& fileName) {
    return std::string(RELIABILITY_PLUGIN_DIR) + "/" + fileName;
}

PluginSandbox::PluginSandbox() {
    if (m_install.path().empty() || !m_cwd.entered()) std::abort();
}

PluginSandbox::~PluginSandbox() {
    for (void* handle : m_handles) dlclose(handle);
}

TrampolinePlugin* PluginSandbox::addTrampoline(unsigned index) {
    const std::string name = "trampoline_" + std::to_string(index) + ".so";
    addBuilt(name, name);
    return openTrampoline(pluginPath(name), m_handles);
}

void PluginSandbox::addBuilt(const std::string& fileName, const std::string& asName) {
    m_install.addPluginFile(builtPlugin(fileName), asName);
}

void PluginSandbox::writePluginFile(const std::string& name, const std::string& bytes) {
    m_install.writePluginFile(name, bytes);
}

wxFileName PluginSandbox::exePath() const { return wxFileName(m_install.exePath()); }

}  // namespace kit
