/* SPDX-License-Identifier: MIT */
// The fixture of the event tests: a temporary executable directory with
// trampoline copies in plugins/, the real core started and stopped
// in-process on it, the journal of what happened at the plugin boundary,
// and the watch on the core's data buffers. After every test the core is
// stopped and each buffer it allocated must have been freed exactly once,
// after the last call that saw it, and every FlatPluginEvent call must have
// returned 0.
#pragma once

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <memory>
#include <string>

#include <vurevevuvo/plugin.h>

#include "core_allocations.h"
#include "service_core.h"
#include "temp_install.h"
#include "trampoline.h"

namespace kit {

class CoreRun : public ::testing::Test {
  protected:
    void TearDown() override;

    // A trampoline copy plugins/<name> ("x.so") that loads under `id` and,
    // until the test says otherwise, takes nothing.
    Plugin& add(const std::string& name, uint32_t id) { return m_plugins.add(name, id); }

    // Stops the core when it goes. A test holds it below the state that its
    // plugins' callables use, so that the core has stopped, and every
    // callable has returned, before that state goes.
    class Running {
      public:
        explicit Running(CoreRun& run) : m_run(run) {}
        ~Running() { m_run.stop(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

      private:
        CoreRun& m_run;
    };
    [[nodiscard]] Running start();
    void stop();
    bool running() const { return m_core != nullptr; }
    ServiceCore& core() { return *m_core; }

    // Sends from the test's thread; returns the status.
    int32_t send(const _PlugInEvent& event);
    // The same with `data` in a buffer that is spoilt as soon as the call
    // returns.
    int32_t send(_PlugInEvent event, const std::string& data);

    // Memory measure the scheduler reads: above the limit while high.
    void setMemoryHigh(bool high) { m_memoryHigh->store(high); }

    Journal journal;

  private:
    wxInitializer m_wx;
    AllocationWatch m_watch;
    TempInstall m_dir;
    // The settings file is the core's in its working directory: the test's
    // own, not the build directory that tests running beside it share.
    WorkingDirectory m_cwd{m_dir.path()};
    Trampolines m_plugins{m_dir};
    std::shared_ptr<std::atomic<bool>> m_memoryHigh = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ServiceCore> m_core;
};

}  // namespace kit
