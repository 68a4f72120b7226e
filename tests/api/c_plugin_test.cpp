// SPDX-License-Identifier: MIT
// A plugin compiled by the C compiler, opened with dlopen and called with
// records built here: what C writes must be where C++ reads it, and what C++
// passes must be where C looks for it.
#include <vurevevuvo/plugin.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Opens a library built from C at run time, calls its entry points with records filled here, and
// checks both the out-records and the events the plugin sends back. The fixture opens the library
// before a test and closes it afterwards. The callback handed over at Load stores each event in
// g_seen, where the tests look for it. Write and IOCTL send through the pointer that Load saved,
// so load() must come before either.
constexpr uint32_t kCPluginId = 0x7001u;

// The plugin builds its event on its own stack, so both the record and the bytes behind its data
// pointer are copied while the call lasts.
struct SeenEvent {
    _PlugInEvent record;
    std::string data;
};

std::vector<SeenEvent> g_seen;
// Tests may set this before a call to choose the status the plugin gets; SetUp puts it back to
// PE_OK.
int32_t g_statusToReport = PE_OK;

// Returns 0 whatever status it writes, so a test can tell the two results apart in what the plugin
// reports.
int32_t recordEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    SeenEvent seen{*event, {}};
    // The length bounds the text, not a terminator: "from C" arrives with length 6. Null data
    // leaves the string empty.
    if (event->data != nullptr) seen.data.assign(static_cast<const char*>(event->data), event->length);
    g_seen.push_back(seen);
    result->status = g_statusToReport;
    return 0;
}

class CPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen.clear();
        g_statusToReport = PE_OK;
        // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test;
        // RTLD_LOCAL keeps the plugin's symbols out of the lookup for libraries loaded later.
        m_handle = dlopen(VRV_C_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        m_load = entry("Load");
        m_write = entry("Write");
        m_ioctl = entry("IOCTL");
        ASSERT_TRUE(m_load && m_write && m_ioctl);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed dlopen, hence the null check.
        if (m_handle != nullptr) dlclose(m_handle);
    }
    // A name that is not exported gives null, which SetUp turns into a failure before any test
    // calls it.
    PlugInEntryPoint entry(const char* name) {
        return reinterpret_cast<PlugInEntryPoint>(dlsym(m_handle, name));
    }
    static PlugInLoadIn loadIn() {
        return PlugInLoadIn{sizeof(PlugInLoadIn), PE_LOAD_IN_VERSION, nullptr, &recordEvent};
    }
    // Zeroed first, so that fields the plugin leaves alone, such as error on success, read as 0.
    static PlugInLoadOut loadOut() {
        PlugInLoadOut out{};
        out.size = sizeof out;
        out.version = 1;
        return out;
    }
    void load() {
        PlugInLoadIn in = loadIn();
        PlugInLoadOut out = loadOut();
        ASSERT_EQ(m_load(&in, &out), 0);
        // Load sends an event of its own; dropping it lets the tests expect exactly one event from
        // their call.
        g_seen.clear();
    }

    void* m_handle = nullptr;
    PlugInEntryPoint m_load = nullptr;
    PlugInEntryPoint m_write = nullptr;
    PlugInEntryPoint m_ioctl = nullptr;
};

TEST_F(CPluginTest, LoadFillsTheOutRecordAndSendsThroughTheCallback) {
    g_statusToReport = PE_THROTTLED;
    PlugInLoadIn in = loadIn();
    PlugInLoadOut out = loadOut();
    ASSERT_EQ(m_load(&in, &out), 0);

    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.id, kCPluginId);
    // The plugin's loop puts 0x15 in services[5], then its write to watchdogServices replaces that
    // same word with 0xD06.
    for (uint32_t i = 0; i < PE_SERVICE_MASKS; ++i)
        EXPECT_EQ(out.services[i], i == 5 ? 0xD06u : 0x10u + i) << "services[" << i << "]";
    EXPECT_EQ(out.watchdogServices, 0xD06u);
    EXPECT_EQ(out.startThread, 1u);
    // The plugin never writes this byte, which lies between startThread and acceptsRead, so a flag
    // stored wider than one byte could show here.
    EXPECT_EQ(out.reserved2, 0u);
    EXPECT_EQ(out.acceptsRead, 0u);
    EXPECT_EQ(out.acceptsWrite, 1u);
    EXPECT_EQ(out.reserved1, static_cast<uint32_t>(PE_THROTTLED)) << "the status the callback wrote";
    EXPECT_EQ(out.reserved3, 0u) << "the callback's return value";

    ASSERT_EQ(g_seen.size(), 1u);
    const _PlugInEvent& e = g_seen[0].record;
    EXPECT_EQ(e.size, sizeof(_PlugInEvent));
    EXPECT_EQ(e.version, 1u);
    EXPECT_EQ(g_seen[0].data, "from C");
    EXPECT_EQ(e.sourceId, kCPluginId);
    EXPECT_EQ(e.replyCookie, 0x77u);
    EXPECT_EQ(e.flags, static_cast<uint32_t>(PE_SELECT_2 | PE_TARGETED));
    EXPECT_EQ(e.eventClass, PE_TEXT_CLASS);
    for (uint32_t i = 0; i < PE_BODY_SIZE; ++i) {
        // The plugin fills the body first and sets startMark last, which overwrites the one body
        // byte it shares. The others keep the pattern: body[0] is 0x5A, body[1] is 0x5B.
        const uint8_t expected = i == PE_START_MARK_INDEX ? PE_START_MARK : static_cast<uint8_t>(i ^ 0x5Au);
        ASSERT_EQ(e.body[i], expected) << "body[" << i << "]";
    }
    EXPECT_EQ(e.startMark, PE_START_MARK);
}

struct BadLoadIn {
    const char* name;
    uint32_t size;
    uint32_t version;
    bool withCallback;
};

void PrintTo(const BadLoadIn& c, std::ostream* os) { *os << c.name; }

class CPluginRefusalTest : public CPluginTest, public ::testing::WithParamInterface<BadLoadIn> {};

// Each case breaks one of the three conditions Load checks. The refusal comes before the callback
// is saved or used and before the id is set.
TEST_P(CPluginRefusalTest, AMalformedInRecordIsRefusedWithoutACall) {
    const BadLoadIn& bad = GetParam();
    PlugInLoadIn in = loadIn();
    in.size = bad.size;
    in.version = bad.version;
    if (!bad.withCallback) in.eventCallback = nullptr;
    PlugInLoadOut out = loadOut();
    EXPECT_NE(m_load(&in, &out), 0);
    // The plugin answers with the negated size it read, even when the version or callback was at
    // fault: a size of 16 gives -16.
    EXPECT_EQ(out.error, -static_cast<int32_t>(bad.size));
    EXPECT_EQ(out.id, 0u);
    EXPECT_TRUE(g_seen.empty());
}

// The first case passes the record size of the other pointer width: 24 in a 32-bit build, 16 in a
// 64-bit one.
INSTANTIATE_TEST_SUITE_P(
    LoadIn, CPluginRefusalTest,
    ::testing::Values(BadLoadIn{"OtherPointerWidth", sizeof(void*) == 4 ? 24u : 16u, PE_LOAD_IN_VERSION,
                                true},
                      BadLoadIn{"VersionOne", sizeof(PlugInLoadIn), 1, true},
                      BadLoadIn{"NoCallback", sizeof(PlugInLoadIn), PE_LOAD_IN_VERSION, false}),
    [](const ::testing::TestParamInfo<BadLoadIn>& info) { return std::string(info.param.name); });

TEST_F(CPluginTest, WriteSeesEveryEventFieldWhereTheServicePutsIt) {
    load();
    static char payload[] = "write payload";
    for (const uint8_t mark : {uint8_t{0}, uint8_t{PE_START_MARK}}) {
        g_seen.clear();
        PlugInWriteIn in{};
        in.size = sizeof in;
        in.version = 1;
        // Differs from version, so that the echoed value shows which of the two fields the plugin
        // read.
        in.threaded = 0;
        in.length = sizeof payload - 1;
        in.data = payload;
        in.sourceId = 0xABCD0001u;
        in.replyCookie = 0x42u;
        in.flags = PE_SELECT_9 | PE_CONTROL;
        in.eventClass = 0xFE000001u;
        // Gives each body byte a value of its own, from 0xFF down to 0x68 at index 151, so a
        // shifted copy cannot compare equal.
        for (uint32_t i = 0; i < PE_BODY_SIZE; ++i) in.body[i] = static_cast<uint8_t>(0xFF - i);
        // Must follow the loop, which also writes this byte through body; in the other order the
        // mark would be lost.
        in.startMark = mark;
        PlugInWriteOut out{sizeof(PlugInWriteOut), 1, {0, 0, 0}, 0};
        EXPECT_EQ(m_write(&in, &out), 0);

        ASSERT_EQ(g_seen.size(), 1u);
        const _PlugInEvent& e = g_seen[0].record;
        EXPECT_EQ(e.size, sizeof(PlugInWriteIn));
        EXPECT_EQ(e.version, 0u) << "threaded";
        EXPECT_EQ(e.length, sizeof payload - 1);
        // Compares addresses, not text: the pointer itself must come through at full width.
        EXPECT_EQ(e.data, static_cast<void*>(payload));
        EXPECT_EQ(e.sourceId, 0xABCD0001u);
        EXPECT_EQ(e.replyCookie, 0x42u);
        EXPECT_EQ(e.flags, static_cast<uint32_t>(PE_SELECT_9 | PE_CONTROL));
        EXPECT_EQ(e.eventClass, 0xFE000001u);
        EXPECT_EQ(std::memcmp(e.body, in.body, PE_BODY_SIZE), 0);
        EXPECT_EQ(out.keepData, mark == PE_START_MARK ? 1u : 0u);
    }
}

struct IoctlCase {
    const char* name;
    uint32_t request;
    bool withData;
};

void PrintTo(const IoctlCase& c, std::ostream* os) { *os << c.name; }

class CPluginIoctlTest : public CPluginTest, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(CPluginIoctlTest, TheBlockIsReadWhereTheServiceWritesIt) {
    const IoctlCase& c = GetParam();
    load();
    static char payload[] = "<?xml ?><Kolt/>";
    PlugInIoctlIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.request = c.request;
    // Without data the block claims only its 8-byte header, size and version; with data it claims
    // the whole block, pointer included.
    in.block.size = c.withData ? sizeof(PlugInDataBlock) : 8;
    in.block.version = 1;
    in.block.length = c.withData ? sizeof payload - 1 : 0;
    in.block.data = c.withData ? payload : nullptr;
    PlugInIoctlOut out{sizeof(PlugInIoctlOut), 1, c.request, 0, 0, {8, 1}};

    EXPECT_EQ(m_ioctl(&in, &out), static_cast<int32_t>(c.request));
    ASSERT_EQ(g_seen.size(), 1u);
    const SeenEvent& seen = g_seen[0];
    EXPECT_EQ(seen.record.size, sizeof(PlugInIoctlIn));
    EXPECT_EQ(seen.record.flags, c.request);
    EXPECT_EQ(seen.record.sourceId, c.withData ? sizeof(PlugInDataBlock) : 8u) << "block size";
    EXPECT_EQ(seen.record.version, 1u) << "block version";
    // The plugin copies this from the out-record's block, so it proves that C finds a field the
    // caller filled there.
    EXPECT_EQ(seen.record.eventClass, 8u) << "out-record block size";
    EXPECT_EQ(seen.data, c.withData ? std::string(payload) : std::string());
    EXPECT_EQ(seen.record.length, c.withData ? sizeof payload - 1 : 0u);
    // Of the requests tried, only the start request leaves keepData at 0.
    EXPECT_EQ(out.keepData, c.request == PE_IOCTL_START ? 0u : 1u);
    EXPECT_EQ(out.block.size, 8u);
    EXPECT_EQ(out.block.version, 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, CPluginIoctlTest,
                         ::testing::Values(IoctlCase{"Start", PE_IOCTL_START, false},
                                           IoctlCase{"Targeted", PE_IOCTL_TARGETED, true},
                                           IoctlCase{"Control", PE_IOCTL_CONTROL, true}),
                         [](const ::testing::TestParamInfo<IoctlCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
