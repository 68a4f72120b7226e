// SPDX-License-Identifier: MIT
// Arbitrary bytes as "core.xml", read by the settings loader of a core that
// is not running. Whatever the bytes, the loader must not fault, must leave
// the file in the one canonical form for the setting it returns, and must
// read that form back to the same setting. A file that never names
// "Throttling" can only mean the default, on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core_settings.h"
#include "service_core.h"

namespace {

ServiceCore* g_core;

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "settings fuzzer: %s\n%s\n", what, text.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

std::string canonical(bool on) {
    return std::string("<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (on ? "1" : "0") + "\" />\n</Kolt>\n";
}

std::string readFile() {
    std::ifstream in("core.xml", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/vrv-settings-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    g_core = new ServiceCore(wxFileName(std::string(dir) + "/vurevevuvo"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out("core.xml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool on = loadCoreSettings(*g_core);
    if (!on && input.find("Throttling") == std::string::npos)
        fail("off without a Throttling attribute", input);
    if (readFile() != canonical(on)) fail("rewritten file is not canonical", readFile());
    if (loadCoreSettings(*g_core) != on) fail("the rewritten file reads differently", input);
    if (readFile() != canonical(on)) fail("second rewrite differs", readFile());
    return 0;
}
