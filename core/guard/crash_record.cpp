// SPDX-License-Identifier: MIT
#include "crash_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

namespace vrv::guard {

namespace {

// Keeps a text file of plugin crashes and decides from it which plugins are quarantined at a
// start. openCrashRecord reads the old file, has decide() weigh its lines, writes the remaining
// ones back and opens the result for appending. After that markCall and unmarkCall add a line
// before and after a call, and the signal handler adds crash lines through recordDescriptor. A
// mark without its unmark counts at the next start as a call that did not return. formatLine and
// parseLine are two sides of one format and have to change together.
constexpr const char* kHeader = "vurevevuvo crash record 1";
// Lines kept at a rewrite: the newest.
constexpr size_t kKeptLines = 256;

// These words are the file format: changing one makes existing lines of that kind unreadable.
const char* kindName(LineKind kind) {
    switch (kind) {
        case LineKind::Crash:
            return "crash";
        case LineKind::Mark:
            return "mark";
        case LineKind::Unmark:
            return "unmark";
        case LineKind::Quarantined:
            return "quarantined";
    }
    return "?";
}

// Searches through kindName, so both directions agree. A new kind must join this list too, or its
// lines count as damaged.
bool kindOf(const std::string& word, LineKind& kind) {
    for (LineKind k : {LineKind::Crash, LineKind::Mark, LineKind::Unmark, LineKind::Quarantined}) {
        if (word == kindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// Accepts a whole decimal word only: "12x" fails because parsing stops before its end. Twenty
// characters hold the longest 64-bit value with its sign, and errno is cleared first because
// strtoll reports overflow only there.
bool numberOf(const std::string& word, int64_t& value) {
    if (word.empty() || word.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    value = v;
    return true;
}

// bt wall up, the boot ID, then signal entry id device inode size mtime.
constexpr int kTimes = 3;
constexpr int kNumbers = 10;

bool parseLine(const std::string& text, RecordLine& line) {
    std::istringstream in(text);
    std::string word;
    if (!(in >> word) || !kindOf(word, line.kind)) return false;
    int64_t v[kNumbers];
    for (int i = 0; i < kNumbers; ++i) {
        // The boot ID stands between the third and fourth numbers, so it is read just before v[3].
        if (i == kTimes && !(in >> line.boot)) return false;
        if (!(in >> word) || !numberOf(word, v[i])) return false;
    }
    // Takes exactly one separating space; the rest of the line is the file name, which may itself
    // contain spaces.
    if (in.get() != ' ') return false;
    std::getline(in, line.file);
    // The limits match the fixed buffers: 64 characters and a terminator in g_boot, kFileNameMax
    // in a plugin slot. The name must be bare, without a directory.
    if (line.boot.empty() || line.boot.size() > 64 || line.file.empty() ||
        line.file.find('/') != std::string::npos || line.file.size() >= kFileNameMax)
        return false;
    const int64_t signal = v[3], entry = v[4], id = v[5];
    // Signal 0 is valid and stands for a call that did not return. Entries are the eight entry
    // points, 0 to 7, or kOwnThread.
    if (signal < 0 || signal > 64 || entry < 0 || (entry > 7 && entry != kOwnThread) || id < 0 ||
        id > UINT32_MAX)
        return false;
    line.bootTime = v[0];
    line.wallTime = v[1];
    line.serviceUp = v[2];
    line.signal = static_cast<int>(signal);
    line.entry = static_cast<uint32_t>(entry);
    line.id = static_cast<uint32_t>(id);
    line.identity.device = static_cast<uint64_t>(v[6]);
    line.identity.inode = static_cast<uint64_t>(v[7]);
    line.identity.size = v[8];
    line.identity.mtimeNs = v[9];
    return true;
}

using Key = std::tuple<std::string, uint64_t, uint64_t, int64_t, int64_t>;
// The file's identity is part of the key, so an updated plugin starts with a history of its own.
Key keyOf(const RecordLine& line) {
    return {line.file, line.identity.device, line.identity.inode, line.identity.size, line.identity.mtimeNs};
}

// One such crash is enough for quarantine; decide() wants a repetition or an earlier quarantine
// for the others. Signal 0 is a mark left open, whatever its entry.
bool atStartUp(const RecordLine& crash) {
    return crash.signal == 0 || crash.entry == 0 /* Load */ || crash.entry == 2 /* Open */ ||
           crash.serviceUp < kStartUpSeconds;
}

}  // namespace

// Also called from the signal handler, hence the C strings and SafeLine instead of std::string.
// The file name goes last because it is the one field that may contain spaces.
void formatLine(SafeLine& line, LineKind kind, int64_t bootTime, int64_t wallTime, int64_t serviceUp,
                const char* boot, int signal, uint32_t entry, uint32_t id, const FileIdentity& identity,
                const char* file) {
    line.text(kindName(kind)).text(" ").signedNumber(bootTime).text(" ").signedNumber(wallTime).text(" ");
    line.signedNumber(serviceUp).text(" ").text(boot).text(" ").number(static_cast<uint64_t>(signal));
    line.text(" ").number(entry).text(" ").number(id).text(" ").number(identity.device).text(" ");
    line.number(identity.inode)
        .text(" ")
        .signedNumber(identity.size)
        .text(" ")
        .signedNumber(identity.mtimeNs);
    line.text(" ").text(file).text("\n");
}

ParsedRecord parseRecord(const std::string& text) {
    ParsedRecord parsed;
    std::istringstream in(text);
    std::string line;
    // An empty file is known and gives no warning; other text without the header is rejected
    // whole.
    if (!std::getline(in, line) || line != kHeader) {
        parsed.known = text.empty();
        return parsed;
    }
    while (std::getline(in, line)) {
        RecordLine entry;
        if (parseLine(line, entry))
            parsed.lines.push_back(std::move(entry));
        else
            ++parsed.damagedLines;
    }
    return parsed;
}

std::string recordText(const std::vector<RecordLine>& lines) {
    std::string text = std::string(kHeader) + "\n";
    for (const RecordLine& l : lines) {
        SafeLine line;
        formatLine(line, l.kind, l.bootTime, l.wallTime, l.serviceUp, l.boot.c_str(), l.signal, l.entry, l.id,
                   l.identity, l.file.c_str());
        text.append(line.data(), line.size());
    }
    return text;
}

const char* signalName(int signal) {
    // Linux numbers as on x86 and ARM, the architectures whose instruction pointer the handler can
    // read.
    switch (signal) {
        case 4:
            return "SIGILL";
        case 6:
            return "SIGABRT";
        case 7:
            return "SIGBUS";
        case 8:
            return "SIGFPE";
        case 11:
            return "SIGSEGV";
        case 31:
            return "SIGSYS";
        default:
            return "a fatal signal";
    }
}

std::string reasonOf(const Quarantine& q) {
    if (q.signal == 0) return std::string("it did not return from ") + entryName(q.entry);
    const std::string where =
        q.entry == kOwnThread ? "on its own thread" : std::string("in ") + entryName(q.entry);
    return std::string("it crashed the service (") + signalName(q.signal) + " " + where + ")";
}

// Works on its arguments alone: the caller supplies both clocks and the boot ID. Boot times of
// different boots cannot be compared, so lines of other boots are dropped first and are missing
// from the kept ones too.
Decision decide(const std::vector<RecordLine>& lines, int64_t now, int64_t wallNow, const std::string& boot) {
    Decision decision;
    // This boot's lines, each open mark resolved by its unmark.
    std::vector<RecordLine> current;
    for (const RecordLine& line : lines) {
        if (line.boot != boot) continue;
        if (line.kind == LineKind::Unmark) {
            // Searched from the newest, so an unmark closes the latest open mark of the same
            // plugin and entry: mark, mark, unmark leaves the first mark open.
            for (auto it = current.rbegin(); it != current.rend(); ++it) {
                if (it->kind == LineKind::Mark && keyOf(*it) == keyOf(line) && it->entry == line.entry) {
                    // A reverse iterator's base() points one past its element, so next(it).base()
                    // is the element itself. The erase invalidates the iterators, so the loop must
                    // end here.
                    current.erase(std::next(it).base());
                    break;
                }
            }
            continue;
        }
        current.push_back(line);
    }
    // A mark left open: the process ended inside that call.
    for (RecordLine& line : current) {
        if (line.kind != LineKind::Mark) continue;
        // Becomes a crash with signal 0 and is written back as one, so later starts in this boot
        // still count it.
        line.kind = LineKind::Crash;
        line.signal = 0;
    }

    // These maps point into `current`, which must not change in size from here on.
    std::map<Key, const RecordLine*> lastQuarantine;
    std::map<Key, const RecordLine*> previousCrash;
    std::map<Key, const RecordLine*> cause;
    for (const RecordLine& line : current) {
        const Key key = keyOf(line);
        if (line.kind == LineKind::Quarantined) {
            lastQuarantine[key] = &line;
            continue;
        }
        auto previous = previousCrash.find(key);
        // Measured from the crash just before, not from the first: crashes at 1000 and 1400 are
        // 400 seconds apart, and that is what is compared with kRepeatSeconds.
        const bool repeated =
            previous != previousCrash.end() && line.bootTime - previous->second->bootTime <= kRepeatSeconds;
        const bool again = lastQuarantine.count(key) != 0;
        // A plugin already quarantined in this boot needs only one more crash of any sort. A later
        // match overwrites an earlier one, so the newest qualifying crash sets the quarantine's
        // end.
        if ((atStartUp(line) || repeated || again) && now - line.bootTime < kQuarantineSeconds)
            cause[key] = &line;
        // Stored after the test; otherwise a crash would be compared with itself and look
        // repeated.
        previousCrash[key] = &line;
    }
    // Copied, not moved, because `cause` still points into `current`.
    decision.kept = current;
    for (const auto& [key, line] : cause) {
        Quarantine q;
        q.file = line->file;
        q.identity = line->identity;
        q.signal = line->signal;
        q.entry = line->entry;
        q.wallTime = line->wallTime;
        // The time left comes from the boot clock and is only then added to wall time, so setting
        // the wall clock does not change its length. A crash 100 seconds ago leaves
        // kQuarantineSeconds - 100.
        q.endsWall = wallNow + (kQuarantineSeconds - (now - line->bootTime));
        decision.quarantined.push_back(q);
        auto known = lastQuarantine.find(key);
        // Notes each cause once. With a crash at 500 and its quarantine at 520, a restart at 600
        // adds nothing; a new crash at 650 is later than 520 and gets a line at the next start.
        if (known == lastQuarantine.end() || known->second->bootTime < line->bootTime) {
            RecordLine mark = *line;
            mark.kind = LineKind::Quarantined;
            mark.bootTime = now;
            mark.wallTime = wallNow;
            decision.kept.push_back(mark);
        }
    }
    // Trimmed after the new quarantine lines are added at the end, so the oldest lines go first.
    if (decision.kept.size() > kKeptLines)
        decision.kept.erase(decision.kept.begin(), decision.kept.end() - static_cast<long>(kKeptLines));
    return decision;
}

namespace {

struct RecordState {
    std::string path;
    std::vector<Quarantine> quarantined;
};
// Read by the signal handler: plain storage, set before it is installed.
char g_boot[65] = "unknown";
std::atomic<int64_t> g_startedAt{0};
RecordState& state() {
    static auto* s = new RecordState;  // for the process's life: the handler may read it at any time
    return *s;
}
// At -1 nothing is recorded: appendLine returns and the handler skips its record line.
std::atomic<int> g_recordFd{-1};
std::atomic<uint32_t> g_startUpCall{0};
std::atomic<int64_t> g_startUpSince{0};

int64_t clockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec);
}

std::string readBootId() {
    char text[80] = {};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "unknown";
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    std::string id(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    // Fields are separated by spaces, so an ID containing one would shift every field after it.
    if (id.empty() || id.size() > 64 || id.find(' ') != std::string::npos) return "unknown";
    return id;
}

bool readAll(const std::string& path, std::string& text, int& error) {
    // O_NOFOLLOW refuses a symbolic link as the file itself, and O_NONBLOCK keeps the open from
    // waiting on a FIFO; the check below then admits only regular files.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = EINVAL;
        return false;
    }
    char buffer[4096];
    ssize_t got;
    // A record is small; a huge one is damaged, and only its start is read.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return true;
}

// The new content in place of `path`: temporary file, fsync, rename, fsync
// of the directory. False with errno when it could not be written.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    // A temporary file left by an interrupted start would make the O_EXCL open fail.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Synced before the rename; otherwise a power cut could leave the final name on a file whose
    // content never reached the disk.
    const bool written = done == text.size() && fsync(fd) == 0;
    // Saved because close() may change errno, which the caller puts in its warning.
    const int error = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : error;
        unlink(temporary.c_str());
        errno = failure;
        return false;
    }
    const size_t slash = path.rfind('/');
    // "crashes.txt" gives ".", "/crashes.txt" gives "/", and "/a/b/crashes.txt" gives "/a/b".
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The rename is a change to the directory and lasts through a power cut only once that is
        // synced. The result is not checked, as the new content is already in place.
        fsync(dir);
        close(dir);
    }
    return true;
}

// Appended without a sync: a mark matters only to a start in the same boot,
// and the process's death (a watchdog's SIGKILL) does not lose what it
// wrote; after a power cut the boot ID differs and the mark no longer
// counts. A line a power cut tears is damaged and ignored.
void appendLine(const SafeLine& line) {
    const int fd = g_recordFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
}

// A mark without a slot, such as 0, writes nothing. Signal 0 fills the field that only a crash
// uses.
void appendMark(LineKind kind, Mark mark) {
    const PluginSlot* slot = pluginSlot(slotOf(mark));
    if (slot == nullptr) return;
    SafeLine line;
    const int64_t now = bootTimeNow();
    formatLine(line, kind, now, clockSeconds(CLOCK_REALTIME), now - g_startedAt.load(), g_boot, 0,
               entryOf(mark), slot->id.load(std::memory_order_acquire), slot->identity, slot->fileName);
    appendLine(line);
}

}  // namespace

std::string crashRecordIn(const std::string& directory) {
    return (directory.empty() ? std::string(".") : directory) + "/crashes.txt";
}

// CLOCK_BOOTTIME also runs during suspend and is not moved by setting the date, so differences
// within one boot are real elapsed time.
int64_t bootTimeNow() { return clockSeconds(CLOCK_BOOTTIME); }

OpenedRecord openCrashRecord(const std::string& path) {
    OpenedRecord opened;
    RecordState& s = state();
    const std::string boot = readBootId();
    std::snprintf(g_boot, sizeof g_boot, "%s", boot.c_str());
    const int64_t startedAt = bootTimeNow();
    // The boot ID and start time are set before the descriptor is published below, because each
    // appended line contains both.
    g_startedAt.store(startedAt);
    std::string text;
    int error = 0;
    std::vector<RecordLine> lines;
    if (readAll(path, text, error)) {
        ParsedRecord parsed = parseRecord(text);
        if (!parsed.known) {
            opened.warnings.push_back("the crash record " + path +
                                      " is damaged (not a crash record); it is ignored and replaced");
        } else {
            if (parsed.damagedLines != 0)
                opened.warnings.push_back("the crash record " + path + " is damaged (" +
                                          std::to_string(parsed.damagedLines) +
                                          " unreadable lines); those lines are ignored");
            lines = std::move(parsed.lines);
        }
    } else if (error != ENOENT) {
        opened.warnings.push_back("the crash record " + path + " cannot be read (" + std::strerror(error) +
                                  "); it is ignored and replaced");
        unlink(path.c_str());
    }
    Decision decision = decide(lines, startedAt, clockSeconds(CLOCK_REALTIME), boot);
    // Rewritten at each start, which drops other boots' lines and turns open marks into crashes.
    if (!replaceFile(path, recordText(decision.kept))) {
        opened.warnings.push_back("the crash record " + path + " cannot be written (" + std::strerror(errno) +
                                  "): crashes are not remembered across restarts");
    } else {
        // Opened after the rename, since a descriptor from before it would refer to the replaced
        // file. O_APPEND puts each write at the end, whichever thread makes it.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            // Swapped in before the old one is closed, so later loads do not get a closed
            // descriptor.
            const int old = g_recordFd.exchange(fd);
            if (old >= 0) close(old);
        }
    }
    s.path = path;
    s.quarantined = decision.quarantined;
    opened.quarantined = std::move(decision.quarantined);
    return opened;
}

const std::string& crashRecordPath() { return state().path; }

// The pointer refers to the stored list and holds until the next openCrashRecord replaces it.
const Quarantine* quarantineOf(const std::string& file, const FileIdentity& identity) {
    for (const Quarantine& q : state().quarantined)
        if (q.file == file && q.identity == identity) return &q;
    return nullptr;
}

const std::vector<Quarantine>& quarantined() { return state().quarantined; }

void markCall(Mark mark) {
    const uint32_t entry = entryOf(mark);
    // Load and Open, the calls that startUpCall reports while they run.
    if (entry == 0 || entry == 2) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time is stored before the mark, so whoever reads the mark first, as startUpCall
        // does, finds a time at least as new.
        g_startUpSince.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
        g_startUpCall.store(mark);
    }
    appendMark(LineKind::Mark, mark);
}

void unmarkCall(Mark mark) {
    appendMark(LineKind::Unmark, mark);
    uint32_t expected = mark;
    // Clears the pending start-up call only if it is still this one; the end of another call
    // leaves it alone.
    g_startUpCall.compare_exchange_strong(expected, 0);
}

// Returns 0 when no Load or Open is running, and sinceNs then holds an old value. The time is
// CLOCK_MONOTONIC in nanoseconds and can be compared only with that clock.
Mark startUpCall(int64_t& sinceNs) {
    const Mark mark = g_startUpCall.load();
    sinceNs = g_startUpSince.load();
    return mark;
}

int recordDescriptor() { return g_recordFd.load(std::memory_order_acquire); }
const char* bootId() { return g_boot; }
int64_t serviceStartedAt() { return g_startedAt.load(); }

}  // namespace vrv::guard
