// SPDX-License-Identifier: MIT
// PluginList without a core: load passes over directories that give it no
// plugin to load, and the passes and the published table of an empty list.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "log_capture.h"
#include "plugin_list.h"
#include "reply_gates.h"

namespace {

struct LoadCase {
    const char* name;
    std::function<std::string(kit::ExeDir&)> directory;  // the directory to load from
    bool listed;                                         // load says the directory could be listed
    std::vector<std::string> errorsNaming;               // one error line naming each
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PluginListLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PluginListLoad, NothingIsLoaded) {
    const LoadCase& c = GetParam();
    kit::LogCapture log;
    kit::ExeDir dir;
    const std::string directory = c.directory(dir);
    PluginList list;
    auto gates = std::make_shared<ReplyGates>();
    EXPECT_EQ(list.load({wxString::FromUTF8(directory)}, nullptr, nullptr, gates), c.listed);
    EXPECT_TRUE(list.records().empty());
    EXPECT_TRUE(list.table().plugins.empty());
    for (const std::string& file : c.errorsNaming)
        EXPECT_EQ(log.find(wxLOG_Error, {file}).size(), 1u) << log.dump();
    if (c.errorsNaming.empty()) {
        EXPECT_TRUE(log.find(wxLOG_Error, {}).empty()) << log.dump();
    }
    // The other passes of an empty list do nothing and need no plugin.
    list.open();
    list.startStartupReads(gates);
    list.close();
    EXPECT_TRUE(list.waitForCalls(std::chrono::steady_clock::now(), [] {}));
    list.unload();
    list.withdraw(false);
    EXPECT_TRUE(list.table().plugins.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginListLoad,
    ::testing::Values(
        LoadCase{"MissingDirectory", [](kit::ExeDir& d) { return d.file("no-such-directory"); }, false, {}},
        LoadCase{"PathIsAFile",
                 [](kit::ExeDir& d) { return d.writeFile("plain", "not a directory"); },
                 false,
                 {"plain"}},
        LoadCase{"EmptyDirectory", [](kit::ExeDir& d) { return d.pluginsDir(); }, true, {}},
        // Only "*.so" files are looked at; a directory named like one is not a file.
        LoadCase{"NoSharedObjects",
                 [](kit::ExeDir& d) {
                     d.writeFile("readme.txt", "text");
                     d.writeFile("plugin.so.conf", "id 0x1000\n");
                     d.makeDir("folder.so");
                     return d.pluginsDir();
                 },
                 true,
                 {}},
        LoadCase{"BadSharedObjects",
                 [](kit::ExeDir& d) {
                     d.installBad("empty.so", kit::BadFile::Empty);
                     d.installBad("text.so", kit::BadFile::Text);
                     d.installBad("truncated.so", kit::BadFile::Truncated);
                     return d.pluginsDir();
                 },
                 true,
                 {"empty.so", "text.so", "truncated.so"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginListTable, EmptyBeforeAnyLoadAndAfterReset) {
    PluginList list;
    EXPECT_TRUE(list.table().plugins.empty());
    EXPECT_TRUE(list.records().empty());
    list.reset();
    EXPECT_TRUE(list.table().plugins.empty());
    EXPECT_TRUE(list.records().empty());
}

}  // namespace
