// A temporary executable directory, a recorder for the kit copies in it, the
// captured log, and a core built for that directory and driven in-process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <wx/filename.h>

#include <climits>
#include <memory>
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
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) m_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }

    void TearDown() override {
        if (core) {
            core->Stop();
            core.reset();
        }
        if (!m_cwd.empty()) {
            EXPECT_EQ(chdir(m_cwd.c_str()), 0);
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
    std::string m_cwd;
};
