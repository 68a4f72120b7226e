// SPDX-License-Identifier: MIT
// The helpers of the plugin header against the service's own rules: the
// masks PE_WRITE_MASK and PE_REQUEST_MASK form are taken exactly as the
// core's matching decides, the record initialisers give what the service
// builds, the status names, and the SDK version is the project's. Compiled with -Wpedantic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vurevevuvo/plugin.h>

#include "event_record.h"

namespace {

// ---- masks -----------------------------------------------------------------

struct MaskCase {
    const char* name;
    uint32_t maskClass;   // the class the plugin forms its mask from
    uint32_t eventClass;  // the class of the event sent
    bool write;           // the core takes it by Write with that mask
    bool request;         // the core starts a Read for it with that mask
};

class MaskHelperTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskHelperTest, EachSelectedMaskTakesWhatTheCoreRuleSays) {
    const MaskCase& c = GetParam();
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) {
        SCOPED_TRACE(k);
        uint32_t writeMasks[PE_SERVICE_MASKS] = {};
        uint32_t requestMasks[PE_SERVICE_MASKS] = {};
        writeMasks[k] = PE_WRITE_MASK(c.maskClass);
        requestMasks[k] = PE_REQUEST_MASK(c.maskClass);
        const uint32_t selector = vrv::kSelectorBits[k];
        EXPECT_EQ(vrv::masksMatch(writeMasks, selector, PE_WRITE_MASK(c.eventClass)), c.write);
        EXPECT_EQ(vrv::masksMatch(requestMasks, selector, PE_REQUEST_MASK(c.eventClass)), c.request);
        // Another selector chooses another, empty, mask.
        const uint32_t other = vrv::kSelectorBits[(k + 1) % PE_SERVICE_MASKS];
        EXPECT_EQ(vrv::masksMatch(writeMasks, other, PE_WRITE_MASK(c.eventClass)),
                  PE_WRITE_MASK(c.eventClass) == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, MaskHelperTest,
    ::testing::Values(MaskCase{"SameLowClass", 0x00000100u, 0x00000100u, true, true},
                      MaskCase{"SameVideoClass", 0x01000001u, 0x01000001u, true, true},
                      MaskCase{"ServiceText", PE_TEXT_CLASS, PE_TEXT_CLASS, true, true},
                      MaskCase{"SubsetOfTheMask", 0x00000300u, 0x00000100u, true, true},
                      MaskCase{"SupersetOfTheMask", 0x00000100u, 0x00000300u, false, false},
                      MaskCase{"ClassZeroAlwaysMatches", 0x00000100u, 0u, true, true},
                      // Write drops bit 31: a mask made from 0x00000001 takes 0x80000001.
                      MaskCase{"WriteLosesBit31", 0x00000001u, 0x80000001u, true, false},
                      // Requests put bits 23 and 24 on one bit.
                      MaskCase{"RequestJoinsBits23And24", 0x01000000u, 0x00800000u, false, true},
                      MaskCase{"TopByteDiffers", 0x02000000u, 0x01000000u, false, false},
                      MaskCase{"AllBits", 0xFFFFFFFFu, 0x7F00FF00u, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

static_assert(PE_WRITE_MASK(0x01000002u) == 0x02000002u, "usable in constant expressions");
static_assert(PE_REQUEST_MASK(0x01000002u) == 0x00800002u, "usable in constant expressions");

// ---- record initialisers ---------------------------------------------------

template <typename Record>
void expectInitialised(const Record& record, uint32_t version) {
    EXPECT_EQ(record.size, sizeof(Record));
    EXPECT_EQ(record.version, version);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 2 * sizeof(uint32_t); i < sizeof(Record); ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

template <typename Record>
class RecordInitTest : public ::testing::Test {};

using Records =
    ::testing::Types<_PlugInEvent, PlugInEventResult, PlugInLoadOut, PlugInUnloadIn, PlugInUnloadOut,
                     PlugInOpenIn, PlugInOpenOut, PlugInCloseIn, PlugInCloseOut, PlugInReadIn, PlugInReadOut,
                     PlugInWriteIn, PlugInWriteOut, PlugInIoctlIn, PlugInIoctlOut>;
TYPED_TEST_SUITE(RecordInitTest, Records);

TYPED_TEST(RecordInitTest, SizeVersionAndZeroes) {
    TypeParam record = PE_RECORD_INIT(TypeParam);
    expectInitialised(record, PE_RECORD_VERSION);

    TypeParam filled;
    std::memset(&filled, 0xA5, sizeof filled);
    pe_record_init(&filled, sizeof filled, PE_RECORD_VERSION);
    expectInitialised(filled, PE_RECORD_VERSION);
}

TEST(RecordInit, LoadInHasItsOwnVersion) {
    PlugInLoadIn in = PE_RECORD_INIT_VERSION(PlugInLoadIn, PE_LOAD_IN_VERSION);
    expectInitialised(in, 3);
}

// ---- status names ----------------------------------------------------------

struct StatusCase {
    int32_t status;
    const char* name;
};

class StatusNameTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusNameTest, NameAsTheHeaderSpellsIt) {
    EXPECT_STREQ(pe_status_name(GetParam().status), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusNameTest,
    ::testing::Values(StatusCase{PE_OK, "PE_OK"}, StatusCase{PE_NO_MEMORY, "PE_NO_MEMORY"},
                      StatusCase{PE_NO_WAITER, "PE_NO_WAITER"},
                      StatusCase{PE_NOT_ADMITTED, "PE_NOT_ADMITTED"},
                      StatusCase{PE_FRAME_LIMIT, "PE_FRAME_LIMIT"}, StatusCase{PE_THROTTLED, "PE_THROTTLED"},
                      StatusCase{PE_STOPPING, "PE_STOPPING"}, StatusCase{PE_BAD_RECORD, "PE_BAD_RECORD"},
                      StatusCase{PE_NOT_HOLDER, "PE_NOT_HOLDER"}, StatusCase{PE_REENTERED, "PE_REENTERED"},
                      StatusCase{PE_FORKED_CHILD, "PE_FORKED_CHILD"},
                      StatusCase{PE_PLUGIN_BUSY, "PE_PLUGIN_BUSY"},
                      // The gap in the numbering and the values beyond both ends.
                      StatusCase{2, "unknown status"}, StatusCase{PE_PLUGIN_BUSY + 1, "unknown status"},
                      StatusCase{PE_NO_MEMORY - 1, "unknown status"}));

// ---- version ---------------------------------------------------------------

TEST(SdkVersion, IsTheProjectsVersion) {
    EXPECT_STREQ(PE_SDK_VERSION_STRING, VRV_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(PE_SDK_VERSION_MAJOR) + "." + std::to_string(PE_SDK_VERSION_MINOR) + "." +
                  std::to_string(PE_SDK_VERSION_PATCH),
              VRV_PROJECT_VERSION);
    EXPECT_EQ(PE_SDK_VERSION,
              PE_SDK_VERSION_NUMBER(PE_SDK_VERSION_MAJOR, PE_SDK_VERSION_MINOR, PE_SDK_VERSION_PATCH));
    EXPECT_GT(PE_SDK_VERSION, PE_SDK_VERSION_NUMBER(PE_SDK_VERSION_MAJOR, PE_SDK_VERSION_MINOR - 1, 99));
}

}  // namespace
