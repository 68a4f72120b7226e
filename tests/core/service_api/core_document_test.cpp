// SPDX-License-Identifier: MIT
// The core's document skeleton, byte for byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include <vurevevuvo/plugin.h>

#include "core_document.h"

namespace {

// One row of the exact-text test: delta is passed on to coreDocument, and withAttributes chooses
// between a body with two attributes and a bare one, which must come out as a single self-closed
// element.
struct DocumentCase {
    const char* name;
    bool delta;
    bool withAttributes;
    const char* text;
};
// GoogleTest finds this by argument lookup and shows the row's name on failure; without it the
// struct would be printed as raw bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class CoreDocumentText : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(CoreDocumentText, ExactBytes) {
    const DocumentCase& c = GetParam();
    TiXmlElement body("Memory");
    if (c.withAttributes) {
        // The expected text holds -2147483648 here, because the low 32 bits of PE_CORE_ID are
        // 0x80000000 and are printed as a signed number.
        body.SetAttribute("ID", vrv::printedNumber(PE_CORE_ID));
        body.SetAttribute("Throttling", 1);
    }
    // The whole text is compared, so a change of spacing, attribute order or the bare XML
    // declaration fails as well.
    EXPECT_EQ(vrv::compactText(vrv::coreDocument(body, c.delta)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreDocumentText,
    ::testing::Values(DocumentCase{"Plain", false, true,
                                   "<?xml ?><Kolt><Memory ID=\"-2147483648\" Throttling=\"1\" /></Kolt>"},
                      DocumentCase{
                          "Delta", true, true,
                          "<?xml ?><Kolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Kolt>"},
                      DocumentCase{"EmptyBody", false, false, "<?xml ?><Kolt><Memory /></Kolt>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreDocumentBody, ChildrenOfTheBodyAreKeptInOrder) {
    TiXmlElement body("Modules");
    TiXmlElement first("Module");
    first.SetAttribute("Name", "Core");
    // InsertEndChild stores a copy of the element, so its attributes must be set before this call.
    body.InsertEndChild(first);
    TiXmlElement second("Module");
    second.SetAttribute("Name", "b");
    body.InsertEndChild(second);
    EXPECT_EQ(
        vrv::compactText(vrv::coreDocument(body, true)),
        "<?xml ?><Kolt Delta=\"0\"><Modules><Module Name=\"Core\" /><Module Name=\"b\" /></Modules></Kolt>");
}

struct NumberCase {
    uint64_t value;
    int printed;
};
class PrintedNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(PrintedNumber, SignedThirtyTwoBits) {
    // Values from 0x80000000 up wrap to negative: 0x80000001 is 2147483649, and less 4294967296
    // that gives -2147483647.
    EXPECT_EQ(vrv::printedNumber(GetParam().value), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintedNumber,
                         ::testing::Values(NumberCase{0, 0}, NumberCase{0x1000, 0x1000},
                                           NumberCase{0x7FFFFFFF, INT_MAX}, NumberCase{0x80000000u, INT_MIN},
                                           NumberCase{0x80000001u, -2147483647}, NumberCase{0xFFFFFFFFu, -1},
                                           // Wider values keep their low 32 bits.
                                           NumberCase{0x100000005ull, 5}),
                         [](const auto& info) {
                             // Gives names such as x80000000, valid and distinct for GoogleTest;
                             // the x, at most 16 digits and the terminator fit in 32 bytes.
                             char name[32];
                             std::snprintf(name, sizeof name, "x%llX",
                                           static_cast<unsigned long long>(info.param.value));
                             return std::string(name);
                         });

}  // namespace
