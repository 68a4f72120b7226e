// SPDX-License-Identifier: MIT
#include "rig.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wx/filename.h>

#include "event_record.h"
#include "service_core.h"

namespace bench {

namespace fs = std::filesystem;

// Gives the benchmarks their clocks, plugin setups, running core and latency figures. rigFor hands
// out the single Rig in g_rig and builds a new one when the setup list differs. The constructor
// fills a temporary directory with plugin files, starts the core there, then looks up the stats
// and wake functions of the loaded bench plugins. nowNs and sleepUntil use the same monotonic
// clock, so a time from one can serve as a deadline for the other.
uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t minorFaults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt);
}

// The deadline is absolute, so a sleep cut short by a signal restarts without drifting. For ns =
// 2500000000 the parts are 2 s and 500000000 ns.
void sleepUntil(uint64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

bool smoke() { return std::getenv("VRV_BENCH_SMOKE") != nullptr; }

// In a smoke run 200000 becomes 2000, while 500 gives 5 and is raised to 8. Zero becomes 8 as
// well.
uint64_t scaled(uint64_t n) { return smoke() ? std::max<uint64_t>(n / 100, 8) : n; }

std::vector<PluginSetup> receivers(int count, int matching) {
    std::vector<PluginSetup> setups;
    for (int i = 0; i < count; ++i)
        setups.push_back({"recv", 0x1000u + static_cast<uint32_t>(i), i < matching});
    return setups;
}

Rig::Rig(const std::vector<PluginSetup>& plugins) : m_setups(plugins) {
    char pattern[] = "/tmp/vrv-bench-XXXXXX";
    m_dir = mkdtemp(pattern);
    fs::create_directory(m_dir + "/plugins");
    std::vector<std::string> paths;
    for (const PluginSetup& setup : plugins) {
        if (!setup.file.empty()) {
            const std::string path = m_dir + "/plugins/" + fs::path(setup.file).filename().string();
            fs::copy_file(setup.file, path);
            paths.push_back(path);
            continue;
        }
        char name[64];
        // The first of receivers(4, 4) becomes recv-1000-1.so. Names must differ between setups,
        // as copy_file throws when the target exists.
        std::snprintf(name, sizeof name, "%s-%x-%d.so", setup.role.c_str(), setup.id, setup.matches ? 1 : 0);
        const std::string path = m_dir + "/plugins/" + name;
        fs::copy_file(VRV_BENCH_PLUGIN_PATH, path);
        paths.push_back(path);
    }
    // The service runs in its executable's directory, where it keeps its
    // settings file.
    m_previousDir = fs::current_path().string();
    fs::current_path(m_dir);
    m_core = std::make_unique<ServiceCore>(wxFileName(m_dir + "/vurevevuvo"));
    m_core->Start();
    // Has to follow Start, because RTLD_NOLOAD finds only libraries already loaded. Plugins given
    // by file get null entries, so index i means the same plugin in every list.
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (!plugins[i].file.empty()) {
            m_stats.push_back(nullptr);
            m_wake.push_back(nullptr);
            continue;
        }
        // The core holds the library; this only finds it.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto fn = handle ? reinterpret_cast<BenchStatsFn>(dlsym(handle, "bench_stats")) : nullptr;
        auto wake = handle ? reinterpret_cast<BenchWakeFn>(dlsym(handle, "bench_wake_idle")) : nullptr;
        if (fn == nullptr || wake == nullptr) {
            std::fprintf(stderr, "bench plugin %s not loaded\n", path.c_str());
            std::abort();
        }
        m_stats.push_back(fn());
        m_wake.push_back(wake);
        // Drops only the reference taken by the dlopen above; the stored pointers rely on the
        // core's own.
        dlclose(handle);
    }
}

void Rig::wakeIdle(size_t i) {
    m_stats[i]->block = 0;
    m_wake[i]();
}

// The core goes first, while its directory still exists, and the working directory is restored
// before the tree is removed. The error_code overloads keep a failed cleanup from throwing out of
// the destructor.
Rig::~Rig() {
    m_core->Stop();
    m_core.reset();
    std::error_code ignored;
    fs::current_path(m_previousDir, ignored);
    fs::remove_all(m_dir, ignored);
}

namespace {
std::unique_ptr<Rig> g_rig;
}

Rig& rigFor(const std::vector<PluginSetup>& plugins) {
    auto same = [&](const std::vector<PluginSetup>& a) {
        if (a.size() != plugins.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].role != plugins[i].role || a[i].id != plugins[i].id ||
                a[i].matches != plugins[i].matches || a[i].file != plugins[i].file)
                return false;
        return true;
    };
    if (!g_rig || !same(g_rig->setups())) {
        // Without this reset the new Rig would be built while the old one still lives, giving two
        // cores at once and the old temporary directory as m_previousDir.
        g_rig.reset();
        g_rig = std::make_unique<Rig>(plugins);
    }
    for (size_t i = 0; i < g_rig->size(); ++i) {
        if (!g_rig->hasStats(i)) continue;
        BenchStats& s = g_rig->stats(i);
        s.samples = nullptr;
        s.capacity = 0;
        s.sampled = 0;
        s.writes = 0;
        s.reads = 0;
        s.replies = 0;
        s.block = 0;
        s.pingpong = 0;
    }
    return *g_rig;
}

void dropRig() { g_rig.reset(); }

_PlugInEvent benchEvent(uint32_t sourceId, void* data, uint32_t length) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = sourceId;
    event.flags = BENCH_SELECT;
    event.eventClass = BENCH_CLASS;
    event.data = data;
    event.length = length;
    return event;
}

// Takes the nearest rank: for 1000 samples and p = 0.99, 989.01 + 0.5 truncates to index 989. No
// samples give 0.
double percentileUs(std::vector<uint64_t>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return static_cast<double>(samples[std::min(i, samples.size() - 1)]) / 1000.0;
}

void reportLatency(benchmark::State& state, const std::string& name, std::vector<uint64_t>& samples) {
    state.counters["p50_us"] = percentileUs(samples, 0.50);
    state.counters["p99_us"] = percentileUs(samples, 0.99);
    state.counters["p999_us"] = percentileUs(samples, 0.999);
    const char* dir = std::getenv("VRV_BENCH_LATENCY_DIR");
    if (dir == nullptr || samples.empty()) return;
    // The distribution as 200 quantiles, enough for the plot.
    std::ofstream out(std::string(dir) + "/" + name + ".txt");
    // q counts tenths of a percent, so q = 995 writes 99.5 and the 0.995 quantile.
    for (int q = 0; q <= 1000; q += 5) out << q / 10.0 << " " << percentileUs(samples, q / 1000.0) << "\n";
}

}  // namespace bench
