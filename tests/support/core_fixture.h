/* SPDX-License-Identifier: MIT */
// A temporary executable directory, the trampoline copies in it and the
// journal of their calls, the captured log, and a core built for that
// directory and driven in-process.
#pragma once

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit.h"
#include "log_capture.h"
#include "service_core.h"
#include "trampoline.h"

class CoreFixture : public ::testing::Test {
  protected:
    explicit CoreFixture(bool withPlugins = true) : dir(withPlugins) {}

    void SetUp() override {
        // The service works in its executable's directory.
        m_cwd.emplace(dir.path());
        ASSERT_TRUE(m_cwd->entered());
    }

    void TearDown() override {
        if (core) {
            core->Stop();
            core.reset();
        }
        if (m_cwd) {
            EXPECT_TRUE(m_cwd->restore());
        }
    }

    // A trampoline copy plugins/<name> that loads under `id` and takes
    // nothing until the test says otherwise. Only the core maps it, so that
    // a test sees its library go.
    kit::Plugin& add(const std::string& name, uint32_t id,
                     kit::Trampolines::Build build = kit::Trampolines::Build::Full) {
        return m_plugins.add(name, id, kit::Trampolines::Held::ByTheCore, build);
    }

    // Stops the core when it goes. A test holds one below the state that its
    // plugins' callables use, so that the core has stopped, and every
    // callable has returned, before that state goes.
    class StopsTheCore {
      public:
        explicit StopsTheCore(CoreFixture& fixture) : m_fixture(fixture) {}
        ~StopsTheCore() {
            if (m_fixture.core) m_fixture.core->Stop();
        }
        StopsTheCore(const StopsTheCore&) = delete;
        StopsTheCore& operator=(const StopsTheCore&) = delete;

      private:
        CoreFixture& m_fixture;
    };

    ServiceCore& makeCore() {
        core = std::make_unique<ServiceCore>(wxFileName(dir.exePath()));
        return *core;
    }
    ServiceCore& startCore() {
        makeCore();
        EXPECT_TRUE(core->Start());
        return *core;
    }

    // File names of the plugin list, in list order.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const _PlugInInfo& p : core->plugins()) names.push_back(p.fileName);
        return names;
    }
    // The *.so names of plugins/ in the order the directory yields them.
    std::vector<std::string> soInListingOrder() const {
        std::vector<std::string> names;
        for (const std::string& n : dir.listingOrder())
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) names.push_back(n);
        return names;
    }
    // Plugin names of the calls with this entry, in order.
    std::vector<std::string> pluginsOf(const std::string& entry) const {
        std::vector<std::string> names;
        for (const kit::Call& c : journal.where([&](const kit::Call& c) { return c.entry == entry; }))
            names.push_back(c.plugin);
        return names;
    }

    kit::ExeDir dir;
    kit::Journal journal;
    kit::LogCapture log;
    std::unique_ptr<ServiceCore> core;

  private:
    kit::Trampolines m_plugins{dir};
    std::optional<kit::WorkingDirectory> m_cwd;
};
