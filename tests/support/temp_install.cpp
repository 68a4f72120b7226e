#include "temp_install.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace kit {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    const std::string templ = std::string(base && *base ? base : "/tmp") + "/vrv-test.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
}

TempInstall::TempInstall(bool withPlugins) {
    std::error_code ignored;
    if (withPlugins && !path().empty()) fs::create_directory(pluginsDir(), ignored);
}

std::string TempInstall::addPluginFile(const std::string& from, const std::string& name) const {
    const std::string to = pluginPath(name);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

std::string TempInstall::writePluginFile(const std::string& name, const std::string& bytes) const {
    const std::string to = pluginPath(name);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
    return to;
}

std::string TempInstall::installExecutable(const std::string& from) const {
    return kit::installExecutable(from, path());
}

std::string installExecutable(const std::string& from, const std::string& dir) {
    fs::create_directories(dir + "/plugins");
    const std::string exe = dir + "/vurevevuvo";
    fs::copy_file(from, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return exe;
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
    std::error_code ec;
    m_previous = fs::current_path(ec).string();
    m_entered = chdir(dir.c_str()) == 0;
}

WorkingDirectory::~WorkingDirectory() { restore(); }

bool WorkingDirectory::restore() {
    if (!m_entered) return true;
    m_entered = false;
    return !m_previous.empty() && chdir(m_previous.c_str()) == 0;
}

}  // namespace kit
