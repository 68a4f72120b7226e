// SPDX-License-Identifier: MIT
// The status document: what the plugins learn at every start about the core
// and each loaded plugin.
#include <gtest/gtest.h>
#include <wx/dynlib.h>

#include <tuple>

#include "core_document.h"
#include "core_harness.h"
#include "status_document.h"

using namespace kit;

namespace {

const std::string kCoreHead =
    "<?xml ?><Kolt Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"6.2.7.63216\" ID=\"-2147483648\">"
    "<Plugin Filename=\"vurevevuvo\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />";
const std::string kTail = "</Module></Modules></Kolt>";

// A record as the load and open passes leave it, filled by hand so that the
// times are known.
_PlugInInfo handMadeRecord(const std::string& file, uint32_t id, int32_t openCode, int64_t load,
                           int64_t open) {
    _PlugInInfo info;
    info.library = std::make_unique<wxDynamicLibrary>();
    info.fileName = file;
    info.loadInfo.id = id;
    info.openCode = openCode;
    info.loadTime = load;
    info.openTime = open;
    return info;
}

std::string documentText(const std::vector<_PlugInInfo>& plugins) {
    return vrv::compactText(statusDocument("vurevevuvo", plugins));
}

struct RecordCase {
    const char* name;
    std::vector<std::tuple<std::string, uint32_t, int32_t, int64_t, int64_t>> records;
    std::string plugins;  // the Plugin elements after the core's own
};

class StatusDocumentText : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StatusDocumentText, CoreThenEachPluginInListOrder) {
    std::vector<_PlugInInfo> list;
    for (const auto& [file, id, openCode, load, open] : GetParam().records)
        list.push_back(handMadeRecord(file, id, openCode, load, open));
    EXPECT_EQ(kCoreHead + GetParam().plugins + kTail, documentText(list));
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatusDocumentText,
    ::testing::Values(
        RecordCase{"OnlyTheCore", {}, ""},
        RecordCase{
            "ExampleCore",
            {{"capture.so", 0x60000, 0, 12, 3}},
            "<Plugin Filename=\"capture.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"12\" OpenTime=\"3\" "
            "ID=\"393216\" />"},
        // Numbers are printed as signed 32-bit values: IDs with the top bit
        // set come out negative and the 64-bit times keep their low 32 bits.
        RecordCase{"NumbersAreSigned32Bit",
                   {{"a.so", 0x80000001u, -5, 0x100000007LL, 0xFFFFFFFFLL}},
                   "<Plugin Filename=\"a.so\" Opened=\"1\" OpenCode=\"-5\" LoadTime=\"7\" OpenTime=\"-1\" "
                   "ID=\"-2147483647\" />"},
        RecordCase{
            "ListOrder",
            {{"b.so", 2, 0, 1, 1}, {"a.so", 1, 0, 1, 1}},
            "<Plugin Filename=\"b.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"1\" OpenTime=\"1\" ID=\"2\" />"
            "<Plugin Filename=\"a.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"1\" OpenTime=\"1\" ID=\"1\" "
            "/>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Real plugins: the first one on the list is the 0x60000 one whatever its
// file name, the others follow in list order, and every plugin gets the text
// as IOCTL request 2 and never by Write.
TEST(StatusDocument, DeliveredToEveryPluginAsTargetedIoctl) {
    CoreHarness h;
    h.addPlugin(SUP_NEGATIVE_SO, "a_negative");
    h.addPlugin(SUP_LISTENER_SO, "b_listener");
    h.addPlugin(SUP_SILENT_SO, "c_silent");
    h.addPlugin(SUP_FIRST_SO, "z_first");
    h.start();

    const std::vector<_PlugInInfo>& list = h.core().plugins();
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(0x60000u, list[0].loadInfo.id);

    std::string expected = kCoreHead;
    for (const _PlugInInfo& p : list) {
        expected += "<Plugin Filename=\"" + p.fileName + "\" Opened=\"1\" OpenCode=\"" +
                    std::to_string(p.openCode) + "\" LoadTime=\"" +
                    std::to_string(static_cast<int>(p.loadTime)) + "\" OpenTime=\"" +
                    std::to_string(static_cast<int>(p.openTime)) + "\" ID=\"" +
                    std::to_string(static_cast<int>(p.loadInfo.id)) + "\" />";
    }
    expected += kTail;
    EXPECT_EQ(expected, documentText(list));

    // The plugin-specific parts, spelled out.
    const std::string& text = expected;
    EXPECT_NE(std::string::npos, text.find("<Plugin Filename=\"z_first.so\" Opened=\"1\" OpenCode=\"0\""));
    EXPECT_NE(std::string::npos, text.find("<Plugin Filename=\"a_negative.so\" Opened=\"1\" OpenCode=\"7\""));
    EXPECT_NE(std::string::npos, text.find("ID=\"-2147483647\" />"));
    EXPECT_NE(std::string::npos, text.find("ID=\"393216\" />"));
    EXPECT_LT(text.find("z_first.so"), text.find("a_negative.so"));
    EXPECT_EQ(0u, text.rfind("<?xml ?>", 0));
    EXPECT_EQ(std::string::npos, text.find('\n'));
    EXPECT_EQ(std::string::npos, text.find("  "));

    h.sync("b_listener");
    for (const char* name : {"a_negative", "b_listener", "c_silent", "z_first"}) {
        SCOPED_TRACE(name);
        const std::vector<Call> log = waitForLog(h.logOf(name), [](const std::vector<Call>& l) {
            for (const Call& e : l)
                if (isTargetedDocument(e)) return true;
            return false;
        });
        const Call* first = nullptr;
        for (const Call& e : log) {
            if (isTargetedDocument(e)) {
                first = &e;
                break;
            }
        }
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(text, first->bytes);
        for (const Call& e : log) {
            EXPECT_FALSE(e.entry == "Write" && e.bytes.find("<Modules>") != std::string::npos)
                << "the status document came by Write";
        }
    }
}

}  // namespace
