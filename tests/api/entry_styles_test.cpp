// SPDX-License-Identifier: MIT
// Plugins built with each way of writing the entry points that must build:
// each exports Load and Write by their C names, and they answer the records
// the service passes.
#include <vurevevuvo/plugin.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <ostream>
#include <string>

namespace {

// Opens each build of the plugin named in a table, finds Load and Write by their plain names and
// calls them through the common entry point type. One test body serves all rows, so every way of
// writing the entry points is held to the same answers.
struct Style {
    const char* name;
    const char* path;
};

std::ostream& operator<<(std::ostream& os, const Style& style) { return os << style.name; }

class EntryStyle : public ::testing::TestWithParam<Style> {};

TEST_P(EntryStyle, ExportsCNamedEntryPointsThatAnswer) {
    void* handle = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto load = reinterpret_cast<PlugInEntryPoint>(dlsym(handle, "Load"));
    auto write = reinterpret_cast<PlugInEntryPoint>(dlsym(handle, "Write"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(write, nullptr);
    PlugInLoadIn in = PE_RECORD_INIT_VERSION(PlugInLoadIn, PE_LOAD_IN_VERSION);
    PlugInLoadOut out = PE_RECORD_INIT(PlugInLoadOut);
    EXPECT_EQ(load(&in, &out), 0);
    // The plugin sets this id only if it read the expected version from the in-record; otherwise
    // it stores 0.
    EXPECT_EQ(out.id, ENTRY_STYLE_ID);
    PlugInWriteIn writeIn = PE_RECORD_INIT(PlugInWriteIn);
    PlugInWriteOut writeOut = PE_RECORD_INIT(PlugInWriteOut);
    // Write returns the size field it read, which the initialiser is expected to have set to the
    // record's size.
    EXPECT_EQ(write(&writeIn, &writeOut), static_cast<int32_t>(sizeof writeIn));
    dlclose(handle);
}

// Each name becomes part of a test's name, so it must be unique and free of spaces and
// punctuation.
const Style kStyles[] = {
    {"CVoidPointersC99", ENTRY_STYLE_C_VOID_C99}, {"CRecordsC99", ENTRY_STYLE_C_RECORDS_C99},
    {"CVoidPointersC11", ENTRY_STYLE_C_VOID_C11}, {"CRecordsC11", ENTRY_STYLE_C_RECORDS_C11},
    {"CVoidPointersC17", ENTRY_STYLE_C_VOID_C17}, {"CRecordsC17", ENTRY_STYLE_C_RECORDS_C17},
    {"CxxVoidPointers", ENTRY_STYLE_CXX_VOID},
};

INSTANTIATE_TEST_SUITE_P(Plugins, EntryStyle, ::testing::ValuesIn(kStyles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
