#include "temp_install.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace kit {

namespace {

// Every temporary directory of this process that exists now.
std::mutex g_tempDirsLock;
std::vector<std::string>& tempDirs() {
    static auto* dirs = new std::vector<std::string>;
    return *dirs;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    const std::string templ = std::string(base && *base ? base : "/tmp") + "/vrv-test.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;
    m_path = buf.data();
    const std::lock_guard<std::mutex> hold(g_tempDirsLock);
    tempDirs().push_back(m_path);
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    {
        const std::lock_guard<std::mutex> hold(g_tempDirsLock);
        std::vector<std::string>& dirs = tempDirs();
        dirs.erase(std::find(dirs.begin(), dirs.end(), m_path));
    }
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

PrivateTmp::PrivateTmp() {
    m_realTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_realTmp < 0) return;
    const std::string through = "/proc/self/fd/" + std::to_string(m_realTmp) + "/";
    const std::lock_guard<std::mutex> hold(g_tempDirsLock);
    for (const std::string& dir : tempDirs()) {
        if (!dir.starts_with("/tmp/")) continue;
        // Each directory on the way (TMPDIR may be below /tmp), then the
        // real one over the last.
        for (size_t slash = dir.find('/', 5); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
            m_paths.push_back(dir.substr(0, slash));
            m_sources.emplace_back();
        }
        m_paths.push_back(dir);
        m_sources.push_back(through + dir.substr(5));
    }
}

PrivateTmp::~PrivateTmp() {
    if (m_realTmp >= 0) close(m_realTmp);
}

bool PrivateTmp::enter() const {
    if (m_realTmp < 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the parent's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A bind mount takes its source from this namespace only: the inherited
    // descriptor's number, which the sources name, now holds /tmp as seen
    // here.
    const int here = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || dup3(here, m_realTmp, O_CLOEXEC) < 0) return false;
    close(here);
    if (mount("vrvtmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
    for (size_t i = 0; i < m_paths.size(); ++i) {
        mkdir(m_paths[i].c_str(), 0755);
        if (!m_sources[i].empty())
            mount(m_sources[i].c_str(), m_paths[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    return true;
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
