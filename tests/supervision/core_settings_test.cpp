// SPDX-License-Identifier: MIT
// The settings file "core.xml": read once per scheduler start with its
// default, rewritten from scratch, and sent to the plugins.
#include <sys/resource.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include <ostream>

#include "core_harness.h"
#include "core_settings.h"
#include "log_capture.h"
#include "state_directory.h"
#include "supervised_core.h"

using namespace kit;

namespace {

std::string savedBytes(bool on) {
    return std::string("<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (on ? "1" : "0") + "\" />\n</Kolt>\n";
}

std::string settingsText(bool on) {
    return std::string("<?xml ?><Kolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
           (on ? "1" : "0") + "\" /></Kolt>";
}

// The settings document that a plugin got as IOCTL request 2 (the second
// one: the status document comes first).
std::string deliveredSettings(CoreHarness& h, const std::string& name) {
    const std::vector<Call> log = waitForLog(h.logOf(name), [](const std::vector<Call>& l) {
        int n = 0;
        for (const Call& e : l) n += isTargetedDocument(e) ? 1 : 0;
        return n >= 2;
    });
    int n = 0;
    for (const Call& e : log) {
        if (isTargetedDocument(e) && ++n == 2) return e.bytes;
    }
    return {};
}

struct SettingsCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no core.xml
    bool enabled;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class CoreSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(CoreSettings, ReadRewrittenAndSent) {
    const SettingsCase& c = GetParam();
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    if (c.file) writeFile(h.path("core.xml"), *c.file);
    h.start();

    EXPECT_EQ(settingsText(c.enabled), deliveredSettings(h, "listener"));
    EXPECT_EQ(savedBytes(c.enabled), readFile(h.path("core.xml")));
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.tmp")));

    // The setting in force: with throttling on, the scheduler's first tick
    // sends the memory state and samples memory; with it off, neither.
    h.waitForTicks(3);
    const std::vector<std::string> messages = coreMessages(h.sync("listener"));
    if (c.enabled) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(memoryStateText(false, h.clock->now.load()), messages.front());
        EXPECT_GT(h.memory->samples.load(), 0);
    } else {
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(0, h.memory->samples.load());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CoreSettings,
    testing::Values(SettingsCase{"Missing", std::nullopt, true},
                    SettingsCase{"Zero", "<Kolt><Memory Throttling=\"0\"/></Kolt>", false},
                    SettingsCase{"Five", "<Kolt><Memory Throttling=\"5\"/></Kolt>", true},
                    SettingsCase{"NotANumber", "<Kolt><Memory Throttling=\"abc\"/></Kolt>", true},
                    SettingsCase{"LeadingNumber", "<Kolt><Memory Throttling=\"0x\"/></Kolt>", false},
                    SettingsCase{"Grandchild", "<Kolt><Group><Memory Throttling=\"0\"/></Group></Kolt>",
                                 true},
                    SettingsCase{"SecondMemoryIgnored",
                                 "<Kolt><Memory Other=\"1\"/><Memory Throttling=\"0\"/></Kolt>", true},
                    SettingsCase{"OtherRootName",
                                 "<?xml version=\"1.0\"?><Settings Delta=\"9\"><Memory ID=\"4\" "
                                 "Throttling=\"0\" Extra=\"x\"/><Other/></Settings>",
                                 false},
                    SettingsCase{"NotXml", "Throttling=0\n", true}, SettingsCase{"Empty", "", true}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// The bytes written are those TiXmlDocument::SaveFile writes for the same
// document.
TEST(CoreSettingsFile, SameBytesAsSaveFile) {
    for (bool on : {true, false}) {
        CoreHarness h;
        saveCoreSettings(h.core(), on);
        TiXmlElement memory("Memory");
        memory.SetAttribute("ID", static_cast<int>(PE_CORE_ID));
        memory.SetAttribute("Throttling", on ? 1 : 0);
        TiXmlElement root("Kolt");
        root.SetAttribute("Delta", 0);
        root.InsertEndChild(memory);
        TiXmlDocument document;
        document.InsertEndChild(TiXmlDeclaration());
        document.InsertEndChild(root);
        ASSERT_TRUE(document.SaveFile(h.path("reference.xml").c_str()));
        EXPECT_EQ(readFile(h.path("reference.xml")), readFile(h.path("core.xml")));
        EXPECT_EQ(savedBytes(on), readFile(h.path("core.xml")));
    }
}

// Saves from several threads at once each replace the file whole: it is
// never seen cut short or empty, and what stays is one complete document.
TEST(CoreSettingsFile, ConcurrentSavesNeverLeaveAPartialFile) {
    CoreHarness h;
    saveCoreSettings(h.core(), true);
    std::atomic<bool> saving{true};
    std::vector<std::string> seen;
    std::thread reader([&] {
        while (saving.load()) {
            const std::string text = readFile(h.path("core.xml"));
            if (text != savedBytes(true) && text != savedBytes(false)) seen.push_back(text);
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&h, t] {
            for (int i = 0; i < 100; ++i) saveCoreSettings(h.core(), (i + t) % 2 == 0);
        });
    for (std::thread& s : savers) s.join();
    saving = false;
    reader.join();
    EXPECT_TRUE(seen.empty()) << seen.size() << " partial reads, the first: \"" << seen.front() << '"';
    const std::string last = readFile(h.path("core.xml"));
    EXPECT_TRUE(last == savedBytes(true) || last == savedBytes(false)) << last;
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.tmp")));
}

// When the new file cannot be written the old one stays as it was, and the
// plugins are still told the setting read from it.
struct BlockedWrite {
    const char* name;
    void (*block)(const std::string& temporary);
};

void PrintTo(const BlockedWrite& c, std::ostream* os) { *os << c.name; }

class CoreSettingsUnwritable : public testing::TestWithParam<BlockedWrite> {};

TEST_P(CoreSettingsUnwritable, OldFileKeptAndEventSent) {
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    const std::string old = "<Kolt>\n  <Memory Throttling=\"0\" Note=\"hand written\"/>\n</Kolt>\n";
    writeFile(h.path("core.xml"), old);
    GetParam().block(h.path("core.xml.tmp"));
    h.start();

    EXPECT_EQ(settingsText(false), deliveredSettings(h, "listener"));
    h.sync("listener");
    EXPECT_EQ(old, readFile(h.path("core.xml")));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CoreSettingsUnwritable,
    testing::Values(
        // The temporary file cannot be created.
        BlockedWrite{"NoTemporaryFile", [](const std::string& t) { std::filesystem::create_directory(t); }}),
    [](const testing::TestParamInfo<BlockedWrite>& info) { return info.param.name; });

// The core as the settings see it, recording the documents it is given.
class RecordingCore : public SupervisedCore {
  public:
    void startStartupReads() override {}
    void postTextEvent(const std::string&) override {}
    void postXmlEvent(const TiXmlDocument& document, uint32_t) override {
        std::string text;
        text << document;
        documents.push_back(text);
    }
    void setThrottling(bool) override {}
    bool throttling() const override { return false; }
    void watchLongCalls() override {}
    std::vector<std::string> documents;
};

// A full disk: the write of the new file fails (here with EFBIG, past a
// file size limit of a few bytes, which only this thread's writes meet while
// it is set: no core runs). The old file stays, no temporary file is left,
// and the plugins are told the setting read.
TEST(CoreSettingsFile, DiskFullKeepsTheOldFile) {
    CoreHarness h;
    const std::string old = "<Kolt>\n  <Memory Throttling=\"0\" Note=\"hand written\"/>\n</Kolt>\n";
    writeFile(h.path("core.xml"), old);
    RecordingCore core;
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    rlimit tight = saved;
    tight.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
    const bool enabled = loadCoreSettings(core);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(old, readFile(h.path("core.xml")));
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.tmp")));
    EXPECT_EQ(std::vector<std::string>{settingsText(false)}, core.documents);
}

// A link planted where the temporary file goes is removed, never written
// through: the service runs as root, and the link could name any file.
TEST(CoreSettingsFile, PlantedLinkAsTemporaryFileIsNotFollowed) {
    CoreHarness h;
    const std::string victim = h.path("victim");
    writeFile(victim, "precious");
    std::filesystem::create_symlink(victim, h.path("core.xml.tmp"));
    saveCoreSettings(h.core(), true);
    EXPECT_EQ("precious", readFile(victim));
    EXPECT_FALSE(std::filesystem::is_symlink(h.path("core.xml")));
    EXPECT_EQ(savedBytes(true), readFile(h.path("core.xml")));
}

// A settings file far larger than any real one (sparse here, so it costs no
// disk) is not read into memory: the default applies.
TEST(CoreSettingsFile, OversizedFileGivesTheDefault) {
    CoreHarness h;
    {
        writeFile(h.path("core.xml"), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
        ASSERT_EQ(0, truncate(h.path("core.xml").c_str(), 100LL << 30));
    }
    EXPECT_TRUE(loadCoreSettings(h.core()));
    EXPECT_EQ(savedBytes(true), readFile(h.path("core.xml")));
}

// A directory that does not let the file be replaced at all. Root may write
// anywhere, so this one runs for other users only; the cases above fail the
// write for everyone.
TEST(CoreSettingsFile, ReadOnlyDirectoryForOrdinaryUsers) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    CoreHarness h;
    const std::string old = "<Kolt><Memory Throttling=\"0\"/></Kolt>";
    writeFile(h.path("core.xml"), old);
    ASSERT_EQ(0, chmod(h.path("").c_str(), 0555));
    EXPECT_FALSE(loadCoreSettings(h.core()));
    chmod(h.path("").c_str(), 0755);
    EXPECT_EQ(old, readFile(h.path("core.xml")));
}

TEST(CoreSettingsFile, PermissionsOfTheOldFileKept) {
    CoreHarness h;
    writeFile(h.path("core.xml"), "<Kolt/>");
    ASSERT_EQ(0, chmod(h.path("core.xml").c_str(), 0600));
    saveCoreSettings(h.core(), true);
    struct stat st;
    ASSERT_EQ(0, stat(h.path("core.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(savedBytes(true), readFile(h.path("core.xml")));
}

// A file that does not parse is the operator's typo: kept beside as
// core.xml.bad, with a warning that says what is wrong, before the default
// replaces it.
struct Malformed {
    const char* name;
    const char* text;
    const char* reason;  // in TinyXML's words
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedSettings : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedSettings, IsKeptAsBadWithAWarningAndTheDefaultWritten) {
    CoreHarness h;
    writeFile(h.path("core.xml"), GetParam().text);
    kit::LogCapture log;
    EXPECT_TRUE(loadCoreSettings(h.core()));
    EXPECT_EQ(GetParam().text, readFile(h.path("core.xml.bad")));
    EXPECT_EQ(savedBytes(true), readFile(h.path("core.xml")));
    const auto warnings = log.find(wxLOG_Warning, {"settings file core.xml is malformed (", GetParam().reason,
                                                   "kept as core.xml.bad, the default applies"});
    EXPECT_EQ(warnings.size(), 1u) << log.dump();
    // A good file is read as it is and leaves no .bad of its own.
    std::filesystem::remove(h.path("core.xml.bad"));
    writeFile(h.path("core.xml"), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
    EXPECT_FALSE(loadCoreSettings(h.core()));
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.bad")));
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedSettings,
                         testing::Values(Malformed{"NotXml", "Throttling=0\n", "Error document empty"},
                                         Malformed{"Empty", "", "Error document empty"},
                                         Malformed{"Unclosed", "<Kolt><Memory Throttling=\"0\"/>\n",
                                                   "Error reading end tag"},
                                         Malformed{"Typo", "<Kolt><Memory Throttling=\"0/></Kolt>",
                                                   "Error parsing Element., line 1, column 15"}),
                         [](const testing::TestParamInfo<Malformed>& info) { return info.param.name; });

// A core.xml that is a link to a writable place (a read-only image's way):
// read and written at the link's target, atomically in the target's
// directory; the link stays.
TEST(CoreSettingsFile, ALinkIsReadAndWrittenAtItsTarget) {
    CoreHarness h;
    std::filesystem::create_directory(h.path("data"));
    writeFile(h.path("data/settings.xml"), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
    std::filesystem::create_symlink("data/settings.xml", h.path("core.xml"));
    EXPECT_FALSE(loadCoreSettings(h.core()));
    EXPECT_TRUE(std::filesystem::is_symlink(h.path("core.xml")));
    EXPECT_EQ(savedBytes(false), readFile(h.path("data/settings.xml")));
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.tmp")));
    EXPECT_FALSE(std::filesystem::exists(h.path("data/settings.xml.tmp")));
    // A link whose target is not there yet gets it created.
    std::filesystem::remove(h.path("data/settings.xml"));
    EXPECT_TRUE(loadCoreSettings(h.core()));
    EXPECT_TRUE(std::filesystem::is_symlink(h.path("core.xml")));
    EXPECT_EQ(savedBytes(true), readFile(h.path("data/settings.xml")));
}

// A save that fails says why, once for as long as it fails for that reason.
TEST(CoreSettingsFile, AFailedSaveIsLoggedOnceWithItsReason) {
    CoreHarness h;
    std::filesystem::create_symlink("gone/core.xml", h.path("core.xml"));
    kit::LogCapture log;
    for (int i = 0; i < 3; ++i) saveCoreSettings(h.core(), true);
    EXPECT_EQ(
        log.find(wxLOG_Warning, {"settings file core.xml could not be saved: No such file or directory"})
            .size(),
        1u)
        << log.dump();
    // Saved again, then failing again: said again.
    std::filesystem::create_directory(h.path("gone"));
    saveCoreSettings(h.core(), true);
    EXPECT_EQ(savedBytes(true), readFile(h.path("gone/core.xml")));
    std::filesystem::remove_all(h.path("gone"));
    saveCoreSettings(h.core(), true);
    EXPECT_EQ(log.count("could not be saved"), 2u) << log.dump();
}

// With a state directory, the file lives there and the messages name it by
// its path; the working directory gets nothing.
TEST(CoreSettingsFile, StateDirectoryHoldsTheFile) {
    CoreHarness h;
    std::filesystem::create_directory(h.path("state"));
    vrv::setStateDirectory(h.path("state") + "/");
    writeFile(h.path("state/core.xml"), "<Kolt><Memory Throttling=\"0/></Kolt>");
    kit::LogCapture log;
    const bool enabled = loadCoreSettings(h.core());
    vrv::setStateDirectory("");
    EXPECT_TRUE(enabled);
    EXPECT_EQ(savedBytes(true), readFile(h.path("state/core.xml")));
    EXPECT_TRUE(std::filesystem::exists(h.path("state/core.xml.bad")));
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml")));
    EXPECT_EQ(log.count("settings file " + h.path("state/core.xml") + " is malformed"), 1u) << log.dump();
}

}  // namespace
