// SPDX-License-Identifier: MIT
#include "temp_install.h"
#include "kit.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace kit {

namespace {

// The lock file the service's single-instance checker keeps in /tmp.
constexpr const char* kInstanceLockName = "tqServer";

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    const std::string templ = std::string(base && *base ? base : "/tmp") + "/vrv-test.XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, NUL-terminated
    // buffer. If it fails, m_path stays empty and the destructor removes nothing.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
}

// Does the work that allocates, such as listing /tmp, before the fork, so that enter() can keep to
// system calls in the child. An entry made in /tmp later is not in the list.
PrivateTmp::PrivateTmp() {
    if (pipe2(m_entered, O_CLOEXEC) != 0) m_entered[0] = m_entered[1] = -1;
    m_realTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_realTmp < 0) return;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name == kInstanceLockName) continue;
        std::error_code typeError;
        // The error_code overload does not throw: an entry that cannot be examined counts as a
        // file. A link to a directory counts as a directory.
        m_entries.push_back({name, entry.is_directory(typeError)});
    }
}

PrivateTmp::~PrivateTmp() {
    if (m_realTmp >= 0) close(m_realTmp);
    for (const int fd : m_entered)
        if (fd >= 0) close(fd);
}

int PrivateTmp::keepNamespace(pid_t child) {
    if (m_entered[0] < 0 || child <= 0) return -1;
    // The child's end closes at its exec or its end: no answer then means
    // that it did not enter.
    if (m_entered[1] >= 0) close(m_entered[1]);
    // Marks the end as closed, so that the destructor does not close a number that may have been
    // reused. Had the parent kept it open, the read below would never see the end of the pipe.
    m_entered[1] = -1;
    char entered = 0;
    ssize_t got;
    while ((got = read(m_entered[0], &entered, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) return -1;
    // An open descriptor on this entry keeps the mount namespace alive after the last process in
    // it has ended.
    return open(("/proc/" + std::to_string(child) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
}

KeptNamespaces::~KeptNamespaces() { releaseAll(); }

void KeptNamespaces::add(int descriptor) {
    if (descriptor >= 0) m_descriptors.push_back(descriptor);
}

// Namespaces are matched by the inode number of their ns/mnt entry, which is the same for every
// process in one namespace. A kept descriptor that matches none of the running processes is closed
// and dropped.
void KeptNamespaces::releaseUnused(const std::vector<pid_t>& processes) {
    std::vector<ino_t> inUse;
    for (const pid_t pid : processes) {
        struct stat ns {};
        if (running(pid) && stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &ns) == 0)
            inUse.push_back(ns.st_ino);
    }
    std::erase_if(m_descriptors, [&](int fd) {
        struct stat ns {};
        if (fstat(fd, &ns) == 0 && std::find(inUse.begin(), inUse.end(), ns.st_ino) != inUse.end())
            return false;
        close(fd);
        return true;
    });
}

void KeptNamespaces::releaseAll() {
    for (const int fd : m_descriptors) close(fd);
    m_descriptors.clear();
}

bool PrivateTmp::enter() const {
    if (m_realTmp < 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the parent's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A bind mount takes its source from this namespace only: the inherited
    // descriptor's number, through which the sources are named, now holds
    // /tmp as seen here.
    const int here = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // dup3 puts the new descriptor under the old number, so m_realTmp stays valid in a const
    // method. The child has its own descriptor table after the fork, so the parent's descriptor
    // does not change.
    if (here < 0 || dup3(here, m_realTmp, O_CLOEXEC) < 0) return false;
    close(here);
    // From here the path /tmp means the empty tmpfs, and the real entries can be reached only
    // through the descriptor opened before.
    if (mount("vrvtmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
    char source[64 + 256];
    char target[8 + 256];
    for (const Entry& entry : m_entries) {
        // No allocation after the fork: fixed buffers, names that do not fit
        // are left out.
        if (entry.name.size() >= 256) continue;
        // With names of at most 255 bytes both buffers suffice: the target needs 5 + 255 + 1 = 261
        // of 264 bytes, the source at most 14 + 10 + 1 + 255 + 1 = 281 of 320.
        snprintf(source, sizeof source, "/proc/self/fd/%d/%s", m_realTmp, entry.name.c_str());
        snprintf(target, sizeof target, "/tmp/%s", entry.name.c_str());
        // The bind target must exist and be of the source's kind, a directory for a directory and
        // a file for anything else.
        if (entry.directory) {
            mkdir(target, 0755);
        } else {
            const int made = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made >= 0) close(made);
        }
        mount(source, target, nullptr, MS_BIND | MS_REC, nullptr);
    }
    // Sent only after the mounts are made, so a parent that reads this byte finds the finished
    // namespace under the child's /proc entry.
    const char entered = 1;
    [[maybe_unused]] const ssize_t told = write(m_entered[1], &entered, 1);
    return true;
}

TempInstall::TempInstall(bool withPlugins) {
    std::error_code ignored;
    // With an empty path, after a failed mkdtemp, pluginsDir() would be "/plugins" in the root
    // directory, hence the check.
    if (withPlugins && !path().empty()) fs::create_directory(pluginsDir(), ignored);
}

std::string TempInstall::addPluginFile(const std::string& from, const std::string& name) const {
    const std::string to = pluginPath(name);
    // Throws when the copy fails, for instance when the install was made without plugins/.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

std::string TempInstall::writePluginFile(const std::string& name, const std::string& bytes) const {
    const std::string to = pluginPath(name);
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
    return to;
}

std::string TempInstall::installExecutable(const std::string& from) const {
    // The qualification is needed: inside the class the plain name finds this one-argument member,
    // not the free function.
    return kit::installExecutable(from, path());
}

std::string installExecutable(const std::string& from, const std::string& dir) {
    fs::create_directories(dir + "/plugins");
    const std::string exe = dir + "/vurevevuvo";
    fs::copy_file(from, exe, fs::copy_options::overwrite_existing);
    // Replaces the mode with 0755, whatever the source file had.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return exe;
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
    std::error_code ec;
    // Must be read before chdir, as it is what restore() returns to.
    m_previous = fs::current_path(ec).string();
    m_entered = chdir(dir.c_str()) == 0;
}

WorkingDirectory::~WorkingDirectory() { restore(); }

bool WorkingDirectory::restore() {
    if (!m_entered) return true;
    // Cleared before the attempt, so the directory is changed back at most once: after an explicit
    // restore() the destructor does nothing, and entered() is false.
    m_entered = false;
    return !m_previous.empty() && chdir(m_previous.c_str()) == 0;
}

}  // namespace kit
