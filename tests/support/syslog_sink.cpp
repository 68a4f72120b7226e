// SPDX-License-Identifier: MIT
#include "syslog_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace {

// What Drain sends; the receiver counts it instead of keeping it.
constexpr char kDrainMark[] = "vrv-syslog-sink drain mark";

// Gives this process a /dev of its own: an empty tmpfs with the device
// nodes the service needs bound in from the real /dev.
bool PrivateDev(std::string* why) {
    // The new mount namespace holds the calling thread and the threads and processes it creates
    // from here on. A thread that already runs keeps seeing the old /dev.
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // The new namespace starts with copies of the old mounts, sharing included. Unless they are
    // made private first, the tmpfs below could spread to the rest of the system and cover its
    // /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making mounts private: ") + strerror(errno);
        return false;
    }
    // The real /dev needs a second path before the tmpfs covers it, as its nodes could not be
    // named afterwards. MS_REC brings along what is mounted below it, such as pts and shm.
    char realDev[] = "/tmp/vrv-realdev-XXXXXX";
    if (!mkdtemp(realDev) || mount("/dev", realDev, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = std::string("binding /dev aside: ") + strerror(errno);
        return false;
    }
    if (mount("vrvdev", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("tmpfs over /dev: ") + strerror(errno);
        return false;
    }
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string from = std::string(realDev) + "/" + node;
        const std::string to = std::string("/dev/") + node;
        struct stat st;
        if (stat(from.c_str(), &st) != 0) continue;
        // A bind mount needs an existing target, and for a device node that must not be a
        // directory, so an empty file is made first. A node that the real /dev lacks has been
        // skipped.
        const int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd >= 0) close(fd);
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
    }
    for (const char* dir : {"pts", "shm"}) {
        const std::string from = std::string(realDev) + "/" + dir;
        const std::string to = std::string("/dev/") + dir;
        mkdir(to.c_str(), 0755);
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    // The binds made above hold the devices by themselves, so the side path can go. The lazy
    // detach takes the mounts below it along and leaves an empty directory for rmdir.
    umount2(realDev, MNT_DETACH);
    rmdir(realDev);
    return true;
}

}  // namespace

// Splits a datagram with one regular expression that must match it whole. When it does not match,
// only raw is set: facility and priority stay -1, pid stays 0, and ident and text stay empty.
SyslogEntry ParseSyslogDatagram(const std::string& datagram) {
    // Never destroyed: a sink's receiving thread may still parse while the
    // test process runs its exit handlers.
    static const std::regex& kFormat =
        *new std::regex(R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^\[]*)\[(\d+)\]: ([\s\S]*)$)");
    SyslogEntry entry;
    entry.raw = datagram;
    std::smatch m;
    if (std::regex_match(datagram, m, kFormat)) {
        const int value = std::stoi(m[1]);
        // The number in angle brackets packs two values, with the priority in the low three bits.
        // For example <30> gives facility 30 >> 3 = 3 and priority 30 & 7 = 6.
        entry.facility = value >> 3;
        entry.priority = value & 7;
        entry.ident = m[2];
        entry.pid = static_cast<pid_t>(std::stol(m[3]));
        entry.text = m[4];
    }
    return entry;
}

// The first call does the work and its outcome stands: later calls return the same sink, or null
// with the same stored reason, without another attempt. The private /dev must be in place before
// the bind, or the socket would be made in the real one.
SyslogSink* SyslogSink::Get(std::string* why) {
    static SyslogSink* sink = nullptr;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (PrivateDev(&failure)) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, "/dev/log");
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                // The mode that bind gives the socket depends on the umask. Sending to it takes
                // write permission, so this opens it to services that run as another user.
                chmod("/dev/log", 0666);
                sink = new SyslogSink(fd);  // lives until the process ends
            } else {
                failure = std::string("binding /dev/log: ") + strerror(errno);
            }
        }
    }
    if (!sink && why) *why = failure;
    return sink;
}

// The thread starts in the body, when the lock, the condition variable and the counters that
// Receive uses have been constructed. It is detached because Receive blocks in recv until an error
// and nothing joins it.
SyslogSink::SyslogSink(int fd) : m_fd(fd) {
    m_reader = std::thread([this] { Receive(); });
    m_reader.detach();
}

void SyslogSink::Receive() {
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Trailing newlines and NULs go, so that tests can compare text exactly: "Done" followed
        // by a newline and a NUL is stored as "Done".
        std::string datagram(buffer.data(), static_cast<size_t>(n));
        while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\0')) datagram.pop_back();
        {
            // Marks and entries change under the one lock that the waiting methods hold while they
            // check. An arrival therefore cannot slip in between a waiter's check and its sleep.
            std::lock_guard<std::mutex> hold(m_lock);
            if (datagram == kDrainMark)
                ++m_marksReceived;
            else {
                m_entries.push_back(ParseSyslogDatagram(datagram));
                m_entries.back().received = std::chrono::steady_clock::now();
            }
        }
        // Wakes every waiter, since WaitFor, WaitUntil and Drain wait on this one condition
        // variable for different things. The lock is already free here, so they can take it at
        // once.
        m_arrived.notify_all();
    }
}

// Scans all entries from the oldest at each wake-up, through WaitUntil. The result is a copy,
// because a later push_back or Clear would invalidate a reference. The matcher runs under the lock
// and must not call back into the sink.
std::optional<SyslogEntry> SyslogSink::WaitFor(const Match& match, std::chrono::milliseconds timeout) {
    std::optional<SyslogEntry> found;
    WaitUntil(
        [&](const std::vector<SyslogEntry>& entries) {
            for (const SyslogEntry& e : entries) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool SyslogSink::WaitUntil(const std::function<bool(const std::vector<SyslogEntry>&)>& done,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    // The condition is checked before the first sleep and once more at the timeout, so one that
    // already holds returns true at once, even with a zero timeout.
    return m_arrived.wait_for(hold, timeout, [&] { return done(m_entries); });
}

bool SyslogSink::Drain(std::chrono::milliseconds timeout) {
    // One queue holds every datagram: once the mark is received, so is
    // everything sent before it.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    const bool sent = sendto(fd, kDrainMark, sizeof kDrainMark - 1, 0, reinterpret_cast<sockaddr*>(&addr),
                             sizeof addr) == static_cast<ssize_t>(sizeof kDrainMark - 1);
    close(fd);
    if (!sent) return false;
    std::unique_lock<std::mutex> hold(m_lock);
    // Counting the marks keeps a late one from an earlier call apart. If the first Drain timed out
    // before its mark was received, the next one waits for 2, and the late mark only brings the
    // count to 1. A mark received before this line is counted already, so the wait ends at once.
    const uint64_t mark = ++m_marksSent;
    return m_arrived.wait_for(hold, timeout, [&] { return m_marksReceived >= mark; });
}

// The lock is taken after Drain has returned, since Drain locks the same non-recursive mutex. The
// entries are dropped even when Drain fails; the result tells the caller that older lines may
// still arrive.
bool SyslogSink::Clear(std::chrono::milliseconds timeout) {
    const bool drained = Drain(timeout);
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.clear();
    return drained;
}

std::vector<SyslogEntry> SyslogSink::Entries() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries;
}

std::vector<SyslogEntry> SyslogSink::EntriesFrom(pid_t pid) {
    std::vector<SyslogEntry> out;
    // Entries() returns a copy made under the lock, so moving elements out of it leaves the sink's
    // own list whole.
    for (SyslogEntry& e : Entries())
        if (e.pid == pid) out.push_back(std::move(e));
    return out;
}
