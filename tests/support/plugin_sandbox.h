/* SPDX-License-Identifier: MIT */
// A throw-away installation for one test: a directory with a "plugins"
// directory beside a would-be executable, filled with copies of the plugins
// built for these tests, or with files that only pretend to be plugins. It
// is the working directory while it lives, as the executable's directory is
// the service's, so the settings file the core writes lands there.
#pragma once

#include <wx/filename.h>

#include <string>
#include <vector>

#include "call_thread_pool.h"
#include "temp_install.h"
#include "trampoline_plugin.h"

namespace kit {

// The call threads (call_thread_pool.h) that are neither parked nor gone:
// running a call, or ending.
size_t busyCallThreads();

// Path of a plugin built for these tests, by file name.
std::string builtPlugin(const std::string& fileName);

class PluginSandbox {
  public:
    PluginSandbox();
    ~PluginSandbox();
    PluginSandbox(const PluginSandbox&) = delete;
    PluginSandbox& operator=(const PluginSandbox&) = delete;

    // Copies trampoline copy `index` into plugins/ and opens it, so that its
    // state (and its library) live as long as the sandbox, across every core
    // start and stop. Returns its state record, with no handler set.
    TrampolinePlugin* addTrampoline(unsigned index);
    // Copies a built plugin into plugins/ under `asName`.
    void addBuilt(const std::string& fileName, const std::string& asName);
    // Writes a file into plugins/.
    void writePluginFile(const std::string& name, const std::string& bytes);

    // The would-be executable; its directory holds plugins/.
    wxFileName exePath() const;
    std::string pluginPath(const std::string& name) const { return m_install.pluginPath(name); }
    const std::string& root() const { return m_install.path(); }

  private:
    TempInstall m_install;
    WorkingDirectory m_cwd{m_install.path()};
    std::vector<void*> m_handles;
};

}  // namespace kit
