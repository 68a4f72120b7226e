// SPDX-License-Identifier: MIT
#include "kit.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace kit {

// ---- records ---------------------------------------------------------------

std::string Record::str(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

uint64_t Record::num(const std::string& key) const {
    std::string v = str(key);
    if (v.empty() || v == "(nil)") return 0;
    return std::strtoull(v.c_str(), nullptr, 0);
}

long long Record::snum(const std::string& key) const {
    std::string v = str(key);
    if (v.empty()) return 0;
    return std::strtoll(v.c_str(), nullptr, 0);
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Record parseRecord(const std::string& line) {
    Record r;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\n' || line[i] == '\r')) ++i;
        if (i >= n) break;
        std::string key;
        while (i < n && line[i] != '=' && line[i] != ' ') key += line[i++];
        std::string value;
        if (i < n && line[i] == '=') {
            ++i;
            bool quoted = false;
            while (i < n && (quoted || line[i] != ' ')) {
                char c = line[i];
                if (c == '"') {
                    quoted = !quoted;
                    ++i;
                } else if (quoted && c == '\\' && i + 1 < n) {
                    char e = line[i + 1];
                    if (e == 'x' && i + 3 < n && hexDigit(line[i + 2]) >= 0 && hexDigit(line[i + 3]) >= 0) {
                        value += static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3]));
                        i += 4;
                    } else {
                        value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                        i += 2;
                    }
                } else {
                    value += c;
                    ++i;
                }
            }
        }
        r.fields[key] = value;
    }
    return r;
}

std::vector<Record> parseLog(const std::string& path) {
    std::vector<Record> out;
    std::ifstream in(path);
    std::string line;
    uint64_t order = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Record r = parseRecord(line);
        r.order = order++;
        out.push_back(std::move(r));
    }
    return out;
}

RecordPredicate entryIs(const std::string& entry) {
    return [entry](const Record& r) { return r.entry() == entry; };
}

RecordPredicate pluginIs(const std::string& plugin, const std::string& entry) {
    return [plugin, entry](const Record& r) {
        return r.plugin() == plugin && (entry.empty() || r.entry() == entry);
    };
}

RecordPredicate requestRead(const std::string& plugin) {
    return [plugin](const Record& r) {
        return r.entry() == "Read" && r.num("startup") == 0 && (plugin.empty() || r.plugin() == plugin);
    };
}

RecordPredicate requestReadReturn(const std::string& plugin) {
    return [plugin](const Record& r) {
        return r.entry() == "Return" && r.str("of") == "Read" && r.num("startup") == 0 &&
               (plugin.empty() || r.plugin() == plugin);
    };
}

RecordPredicate pluginWrite(const std::string& plugin) {
    return [plugin](const Record& r) {
        return r.entry() == "Write" && r.num("source") != 0x80000000u &&
               (plugin.empty() || r.plugin() == plugin);
    };
}

std::vector<Record> select(const std::vector<Record>& records, const RecordPredicate& pred) {
    std::vector<Record> out;
    for (const Record& r : records)
        if (pred(r)) out.push_back(r);
    return out;
}

long indexOf(const std::vector<Record>& records, const RecordPredicate& pred) {
    for (size_t i = 0; i < records.size(); ++i)
        if (pred(records[i])) return static_cast<long>(i);
    return -1;
}

// ---- recorder --------------------------------------------------------------

struct Recorder::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Record> records;
    std::function<void(const Record&)> observer;  // set before plugins load
};

namespace {
std::recursive_mutex g_activeLock;  // an observer may make a plugin record again
Recorder* g_active = nullptr;       // under g_activeLock
}  // namespace

Recorder::Recorder() : m_state(new State) {
    std::lock_guard<std::recursive_mutex> guard(g_activeLock);
    g_active = this;
}

Recorder::~Recorder() {
    {
        std::lock_guard<std::recursive_mutex> guard(g_activeLock);
        if (g_active == this) g_active = nullptr;
    }
    delete m_state;
}

void Recorder::add(const std::string& line) {
    Record r = parseRecord(line);
    std::function<void(const Record&)> observer;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        r.order = m_state->records.size();
        m_state->records.push_back(r);
        observer = m_state->observer;
    }
    if (observer) observer(r);
    m_state->changed.notify_all();
}

void Recorder::onRecord(std::function<void(const Record&)> observer) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->observer = std::move(observer);
}

std::vector<Record> Recorder::all() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->records;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->records.clear();
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Record>&)>& done,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_state->lock);
    return m_state->changed.wait_for(guard, timeout, [&] { return done(m_state->records); });
}

bool Recorder::waitForCount(const RecordPredicate& pred, size_t n, std::chrono::milliseconds timeout) const {
    // Looks at each record once, however many arrive.
    size_t seen = 0, matched = 0;
    return waitFor(
        [&](const std::vector<Record>& rs) {
            if (rs.size() < seen) seen = matched = 0;  // cleared meanwhile
            for (; seen < rs.size(); ++seen)
                if (pred(rs[seen])) ++matched;
            return matched >= n;
        },
        timeout);
}

// ---- config ----------------------------------------------------------------

std::string quote(const std::string& text) {
    std::string out = "\"";
    static const char* const kHex = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + "\"";
}

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

Config& Config::line(const std::string& text) {
    m_text += text;
    m_text += '\n';
    return *this;
}

Config& Config::id(uint32_t v) { return line("id " + hex(v)); }
Config& Config::service(int k, uint32_t mask) {
    return line("service " + std::to_string(k) + " " + hex(mask));
}
Config& Config::services(uint32_t mask) {
    std::string l = "services";
    for (int i = 0; i < 9; ++i) {
        l += ' ';
        l += hex(mask);
    }
    return line(l);
}
Config& Config::watchdog(uint32_t mask) { return line("watchdog " + hex(mask)); }
Config& Config::startThread(bool on) { return line(std::string("startThread ") + (on ? "1" : "0")); }
Config& Config::acceptsRead(bool on) { return line(std::string("acceptsRead ") + (on ? "1" : "0")); }
Config& Config::acceptsWrite(bool on) { return line(std::string("acceptsWrite ") + (on ? "1" : "0")); }
Config& Config::loadResult(int32_t v) { return line("loadResult " + std::to_string(v)); }
Config& Config::loadError(int32_t v) { return line("loadError " + std::to_string(v)); }
Config& Config::openResult(int32_t v) { return line("openResult " + std::to_string(v)); }
Config& Config::readBlocks(const std::string& which) { return line("readBlocks " + which); }
Config& Config::readHangs(const std::string& which) { return line("readHangs " + which); }
Config& Config::ioctlLoop(bool on) { return line(std::string("ioctlLoop ") + (on ? "1" : "0")); }
Config& Config::ownThread(bool on, bool loop) {
    line(std::string("thread ") + (on ? "1" : "0"));
    return line(std::string("threadLoop ") + (loop ? "1" : "0"));
}
Config& Config::interval(unsigned ms) { return line("interval " + std::to_string(ms)); }
Config& Config::keep(const std::string& what) { return line("keep " + what); }
Config& Config::release(const std::string& when, unsigned delayMs) {
    line("release " + when);
    return line("releaseDelay " + std::to_string(delayMs));
}
Config& Config::log(const std::string& path) { return line("log " + quote(path)); }
Config& Config::wait(const std::string& point, unsigned ms) {
    return line("wait " + point + " " + std::to_string(ms));
}
Config& Config::send(const std::string& point, const std::string& args) {
    return line("send " + point + " " + args);
}

// ---- files -----------------------------------------------------------------

std::string pluginBinary() { return VRVKIT_PLUGIN_FULL; }

std::string installPlugin(const std::string& pluginsDir, const std::string& name, const Config& config) {
    std::string target = pluginsDir + "/" + name;
    fs::copy_file(pluginBinary(), target, fs::copy_options::overwrite_existing);
    std::ofstream(target + ".conf", std::ios::trunc) << config.text();
    return target;
}

std::string ExeDir::install(const std::string& name, const Config& config) {
    return installPlugin(pluginsDir(), name, config);
}

std::string ExeDir::makeDir(const std::string& name) {
    std::string target = pluginsDir() + "/" + name;
    fs::create_directories(target);
    return target;
}

static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ExeDir::installBad(const std::string& name, BadFile kind) {
    switch (kind) {
        case BadFile::Empty:
            return writeFile(name, "");
        case BadFile::Truncated:
            // The ELF header and a few bytes of the program headers: the
            // loader can tell that the file is cut short without mapping it.
            return writeFile(name, readAll(pluginBinary()).substr(0, 120));
        case BadFile::Text:
            return writeFile(name, "this is not a shared object\n");
        case BadFile::MissingLibrary:
            return addPluginFile(VRVKIT_NEEDS_MISSING, name);
        case BadFile::NoLoad:
            return addPluginFile(VRVKIT_PLUGIN_NOLOAD, name);
        case BadFile::MangledLoad:
            return addPluginFile(VRVKIT_PLUGIN_MANGLED, name);
    }
    return {};
}

std::vector<std::string> ExeDir::listingOrder() const {
    std::vector<std::string> names;
    DIR* d = opendir(pluginsDir().c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// ---- process ---------------------------------------------------------------

int control(const std::string& path, const std::string& command) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return -1;
    auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "vrvkit_control"));
    int rc = fn ? fn(command.c_str()) : -1;
    dlclose(handle);
    return rc;
}

bool isMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

char stateIn(const std::string& statPath) {
    std::ifstream file(statPath);
    std::string stat;
    if (!std::getline(file, stat)) return 0;
    // "PID (NAME) STATE ...": the name may hold anything but ends at the
    // last ')'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool running(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const char state = stateIn("/proc/" + std::to_string(pid) + "/stat");
    return state != 0 && state != 'Z' && state != 'X';
}

std::string threadsOf(pid_t pid) {
    std::string out;
    const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
        const auto line = [&](const char* file) {
            std::ifstream in(entry.path() / file);
            std::string text;
            std::getline(in, text);
            return text;
        };
        out += "  " + entry.path().filename().string() + " " + line("comm") + " " +
               stateIn((entry.path() / "stat").string()) + " " + line("wchan") + "\n";
    }
    return out;
}

bool waitUntilAsleep(long tid, std::chrono::milliseconds timeout) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const char state = stateIn(path);
        if (state == 0) return false;
        if (state == 'S' || state == 'D') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace kit

// The in-process sink of the kit copies: they look this symbol up at Load.
extern "C" __attribute__((visibility("default"), used)) void vrvkit_record(const char* line) {
    std::lock_guard<std::recursive_mutex> guard(kit::g_activeLock);
    if (kit::g_active) kit::g_active->add(line);
}
