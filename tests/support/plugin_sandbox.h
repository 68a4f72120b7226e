/* SPDX-License-Identifier: MIT */
// A throw-away installation for one test: a directory with a "plugins"
// directory beside a would-be executable, filled with trampoline copies
// (kit::Plugin, trampoline.h) that the sandbox holds open, with copies of
// other plugins built for these tests, or with files that only pretend to
// be plugins. It is the working directory while it lives, as the
// executable's directory is the service's, so the settings file the core
// writes lands there.
#pragma once

#include <wx/filename.h>

#include <functional>
#include <string>

#include "call_thread_pool.h"
#include "temp_install.h"
#include "trampoline.h"

namespace kit {

// The call threads (call_thread_pool.h) that are neither parked nor gone:
// running a call, or ending.
size_t busyCallThreads();

// Path of a plugin built for these tests, by file name.
std::string builtPlugin(const std::string& fileName);

// Polls `done` every millisecond for up to `seconds`; true when it held.
bool waitUntil(const std::function<bool()>& done, double seconds = 20.0);

// Runs `work` on a thread of its own and waits up to `seconds` for it; a run
// that takes longer is a hang: the test reports it and the process aborts,
// since a stuck thread cannot be taken back.
void runWithin(const std::function<void()>& work, double seconds, const char* what);

class PluginSandbox {
  public:
    PluginSandbox();
    PluginSandbox(const PluginSandbox&) = delete;
    PluginSandbox& operator=(const PluginSandbox&) = delete;

    // A trampoline copy plugins/<name> that loads under `id` and takes
    // nothing until the test says otherwise. The sandbox holds it open, so
    // that the plugin's state, its library and the Plugin live as long as
    // the sandbox, across every core start and stop.
    Plugin& add(const std::string& name, uint32_t id, Trampolines::Build build = Trampolines::Build::Full) {
        return m_plugins.add(name, id, Trampolines::Held::ByTheTest, build);
    }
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
    Trampolines m_plugins{m_install};
};

}  // namespace kit
