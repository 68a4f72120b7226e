// SPDX-License-Identifier: MIT
// The boundary records as the C++ side sees them: the shared table of sizes
// and offsets, the call envelopes, the field types, and the words that are
// reached by two names.
#include "record_layout.h"

#include <call_envelope.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

// The envelopes: a 12-byte header, then room for the largest record.
VRV_SIZE(CallEnvelope, 204, 216);
VRV_OFFSET(CallEnvelope, size, 0, 0);
VRV_OFFSET(CallEnvelope, version, 4, 4);
VRV_OFFSET(CallEnvelope, entry, 8, 8);
VRV_OFFSET(CallEnvelope, record, 12, 16);
VRV_OFFSET(CallEnvelope, record.read, 12, 16);
VRV_OFFSET(CallEnvelope, record.write, 12, 16);
VRV_OFFSET(CallEnvelope, record.ioctl, 12, 16);
static_assert(sizeof(CallEnvelope::record) == sizeof(PlugInWriteIn), "the Write in-record is the largest");
VRV_SIZE(ResultEnvelope, 76, 76);
VRV_OFFSET(ResultEnvelope, size, 0, 0);
VRV_OFFSET(ResultEnvelope, version, 4, 4);
VRV_OFFSET(ResultEnvelope, entry, 8, 8);
VRV_OFFSET(ResultEnvelope, record, 12, 12);
VRV_OFFSET(ResultEnvelope, record.load, 12, 12);
static_assert(sizeof(ResultEnvelope::record) == sizeof(PlugInLoadOut), "the Load out-record is the largest");

// Signedness matters where a plugin reports a refusal or the service a status.
static_assert(std::is_same_v<decltype(PlugInEventResult::status), int32_t>);
static_assert(std::is_same_v<decltype(PlugInLoadOut::error), int32_t>);
static_assert(std::is_same_v<decltype(_PlugInEvent::flags), uint32_t>);
static_assert(std::is_same_v<decltype(_PlugInEvent::eventClass), uint32_t>);
static_assert(std::is_same_v<PlugInEntryPoint, int32_t (*)(void*, void*)>);
static_assert(std::is_same_v<PlugInEventCallback, decltype(&FlatPluginEvent)>);
// The entry points as the header declares them, each with the index it has
// always had.
static_assert(PLUGIN_ENTRY_LOAD == 0 && PLUGIN_ENTRY_UNLOAD == 1 && PLUGIN_ENTRY_OPEN == 2 &&
              PLUGIN_ENTRY_CLOSE == 3 && PLUGIN_ENTRY_READ == 4 && PLUGIN_ENTRY_WRITE == 5 &&
              PLUGIN_ENTRY_SEEK == 6 && PLUGIN_ENTRY_IOCTL == 7 && PLUGIN_ENTRY_COUNT == 8);
// Each name has a declaration of exactly the entry point type (in C++ the
// header also declares deleted record-typed overloads, so the address is
// taken for that type): the cast builds only then. Unevaluated, so that
// nothing here needs the entry points defined.
#define VRV_DECLARED_AS_ENTRY_POINT(INDEX, Name, Records) \
    static_assert(sizeof(static_cast<PlugInEntryPoint>(&Name)) == sizeof(PlugInEntryPoint));
PE_ENTRY_POINTS(VRV_DECLARED_AS_ENTRY_POINT)
#undef VRV_DECLARED_AS_ENTRY_POINT
static_assert(std::is_standard_layout_v<_PlugInEvent> && std::is_trivially_copyable_v<_PlugInEvent>);
static_assert(std::is_standard_layout_v<PlugInLoadOut> && std::is_trivially_copyable_v<PlugInLoadOut>);
static_assert(std::is_standard_layout_v<PlugInWriteIn> && std::is_standard_layout_v<PlugInIoctlIn>);
static_assert(PE_START_MARK_INDEX + 32 == 50, "startMark sits at byte 50 of the 32-bit event");
static_assert(PE_SERVICE_MASKS == 9 && PE_BODY_SIZE == 152);

namespace {

// One word reached by two names: writing through one name must be seen
// through the other, and both must be the same storage.
struct AliasCase {
    const char* name;
    void (*writeFirst)(void* record, uint32_t value);
    uint32_t (*readSecond)(const void* record);
    const void* (*addrFirst)(const void* record);
    const void* (*addrSecond)(const void* record);
    size_t recordSize;
};

const AliasCase kAliases[] = {
    {"watchdogServices -> services[5]",
     [](void* r, uint32_t v) { static_cast<PlugInLoadOut*>(r)->watchdogServices = v; },
     [](const void* r) { return static_cast<const PlugInLoadOut*>(r)->services[5]; },
     [](const void* r) -> const void* { return &static_cast<const PlugInLoadOut*>(r)->watchdogServices; },
     [](const void* r) -> const void* { return &static_cast<const PlugInLoadOut*>(r)->services[5]; },
     sizeof(PlugInLoadOut)},
    {"services[5] -> watchdogServices",
     [](void* r, uint32_t v) { static_cast<PlugInLoadOut*>(r)->services[5] = v; },
     [](const void* r) { return static_cast<const PlugInLoadOut*>(r)->watchdogServices; },
     [](const void* r) -> const void* { return &static_cast<const PlugInLoadOut*>(r)->services[5]; },
     [](const void* r) -> const void* { return &static_cast<const PlugInLoadOut*>(r)->watchdogServices; },
     sizeof(PlugInLoadOut)},
    {"event startMark -> body[18]",
     [](void* r, uint32_t v) { static_cast<_PlugInEvent*>(r)->startMark = static_cast<uint8_t>(v); },
     [](const void* r) -> uint32_t { return static_cast<const _PlugInEvent*>(r)->body[PE_START_MARK_INDEX]; },
     [](const void* r) -> const void* { return &static_cast<const _PlugInEvent*>(r)->startMark; },
     [](const void* r) -> const void* {
         return &static_cast<const _PlugInEvent*>(r)->body[PE_START_MARK_INDEX];
     },
     sizeof(_PlugInEvent)},
    {"Write startMark -> body[18]",
     [](void* r, uint32_t v) { static_cast<PlugInWriteIn*>(r)->startMark = static_cast<uint8_t>(v); },
     [](const void* r) -> uint32_t {
         return static_cast<const PlugInWriteIn*>(r)->body[PE_START_MARK_INDEX];
     },
     [](const void* r) -> const void* { return &static_cast<const PlugInWriteIn*>(r)->startMark; },
     [](const void* r) -> const void* {
         return &static_cast<const PlugInWriteIn*>(r)->body[PE_START_MARK_INDEX];
     },
     sizeof(PlugInWriteIn)},
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class RecordAliasTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(RecordAliasTest, BothNamesReachTheSameWord) {
    const AliasCase& c = GetParam();
    alignas(8) unsigned char record[256];
    ASSERT_LE(c.recordSize, sizeof record);
    std::memset(record, 0, sizeof record);
    EXPECT_EQ(c.addrFirst(record), c.addrSecond(record));
    for (uint32_t value : {0x1u, 0x7Fu, 0xA5u}) {
        c.writeFirst(record, value);
        EXPECT_EQ(c.readSecond(record), value);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordAliasTest, ::testing::ValuesIn(kAliases),
                         [](const ::testing::TestParamInfo<AliasCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                                     (*p >= '0' && *p <= '9'))
                                     name += *p;
                             return name;
                         });

}  // namespace
