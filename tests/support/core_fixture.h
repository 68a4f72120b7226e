/* SPDX-License-Identifier: MIT */
// A temporary executable directory, a recorder for the kit copies in it, the
// captured log, and a core built for that directory and driven in-process.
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
    // Plugin names of the records with this entry, in arrival order.
    std::vector<std::string> pluginsOf(const std::string& entry) const {
        std::vector<std::string> names;
        for (const kit::Record& r : recorder.where(kit::entryIs(entry))) names.push_back(r.plugin());
        return names;
    }

    kit::ExeDir dir;
    kit::Recorder recorder;
    kit::LogCapture log;
    std::unique_ptr<ServiceCore> core;

  private:
    std::optional<kit::WorkingDirectory> m_cwd;
};
