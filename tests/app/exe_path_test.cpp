// SPDX-License-Identifier: MIT
// Which directory the service takes for its own, for each way of starting it.
#include <filesystem>
#include <ostream>
#include <string>

#include "service_test.h"

namespace {

// Layout of the scratch directory: copies of the service in bin/,
// start/sub/ (start/ is the directory it is started from) and other/sub/;
// empty/ holds nothing.
struct PathCase {
    const char* name;
    const char* argv0;
    const char* path;  // PATH, with "@" for the scratch directory
    const char* expectedDir;
};

const PathCase kCases[] = {
    {"AbsolutePath", "@/bin/vurevevuvo", "/usr/bin:/bin", "bin"},
    {"BareNameThroughPath", "vurevevuvo", "@/empty:@/bin", "bin"},
    {"RelativePathThroughPathNotWorkingDirectory", "sub/vurevevuvo", "@/empty:@/other", "other/sub"},
    {"RelativePathNotInPathKeepsWorkingDirectory", "sub/vurevevuvo", "@/bin", "start"},
    {"BareNameNotFoundKeepsWorkingDirectory", "vurevevuvo", "@/empty", "start"},
};

std::string Expand(const std::string& text, const std::string& root) {
    std::string out;
    for (char c : text) out += c == '@' ? root : std::string(1, c);
    return out;
}

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class ExePathTest : public ServiceTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ExePathTest, WorkingDirectoryIsTheExecutablesDirectory) {
    InstallService(m_dir / "start/sub");
    InstallService(m_dir / "other/sub");
    std::filesystem::create_directories(m_dir / "empty");

    const std::string root = m_dir.path();
    Launch launch{m_exe,
                  {Expand(GetParam().argv0, root), "-f", "-p", m_pidFile},
                  root + "/start",
                  Expand(GetParam().path, root),
                  m_dir / "out.txt"};
    const pid_t pid = m_procs.Start(launch);
    ASSERT_TRUE(WaitForPidFile(m_pidFile)) << ReadFile(m_dir / "out.txt");
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");

    EXPECT_EQ(WorkingDirectoryOf(pid), Canonical(m_dir / GetParam().expectedDir));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(StartedAs, ExePathTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
