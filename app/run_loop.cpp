// SPDX-License-Identifier: MIT
// The run routine: daemonise (or stay in the foreground), report the
// start-up status to the launcher, wait for a terminating signal on the
// main thread and shut down.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "core_service.h"
#include "crash_handler.h"
#include "crash_record.h"
#include "inherited_descriptors.h"
#include "log_syslog.h"
#include "pt.h"
#include "server_app.h"
#include "systemd_notify.h"
#include "thread_log_target.h"

namespace {

constexpr int kStatusWaitSeconds = 60;
constexpr int kNoStatusExit = 255;

enum StartupStatus { kStarted = 0, kNoPidFile = 1, kNoSignals = 2, kNotStarted = 3 };

// The daemon's end of the status pipe to its launcher; -1 once the status
// is sent (or in the foreground).
int g_statusWrite = -1;

void SendStatus(StartupStatus status) {
    if (g_statusWrite < 0) return;
    const int value = status;
    [[maybe_unused]] const ssize_t sent = write(g_statusWrite, &value, sizeof value);
    close(g_statusWrite);
    g_statusWrite = -1;
}

const char* SignalText(int sig) {
    const char* text = strsignal(sig);
    return text != nullptr ? text : "unknown signal";
}

// The launcher's wait: the daemon's status, or its death (seen within a
// tenth of a second: the launcher adopts it as a subreaper), or the timeout.
int WaitForDaemon(pid_t daemon, int statusRead) {
    const auto deadline = time(nullptr) + kStatusWaitSeconds;
    // The status, when the daemon has sent it; nothing while the pipe is
    // empty. The pipe is read before the daemon's end is looked at, and
    // again after: a daemon that reported and then ended has reported.
    bool pipeOpen = true;
    const auto status = [&](int wait) -> std::optional<int> {
        pollfd watched{statusRead, POLLIN, 0};
        if (!pipeOpen || poll(&watched, 1, wait) <= 0) return std::nullopt;
        int value = 0;
        const ssize_t got = read(statusRead, &value, sizeof value);
        if (got == sizeof value) return value;
        if (got == 0) pipeOpen = false;
        return std::nullopt;
    };
    for (;;) {
        if (const auto reported = status(100)) return *reported;
        if (!pipeOpen) usleep(100000);
        // Looked at without reaping it: a daemon that has reported is its
        // supervisor's to reap.
        siginfo_t end{};
        const int looked =
            daemon > 0 ? waitid(P_PID, static_cast<id_t>(daemon), &end, WEXITED | WNOHANG | WNOWAIT) : -1;
        if (looked == 0 && end.si_pid == daemon) {
            if (const auto reported = status(0)) return *reported;
            int how = 0;
            waitpid(daemon, &how, 0);
            if (WIFSIGNALED(how)) {
                const int sig = WTERMSIG(how);
                wxLogError(
                    "The service died during start-up, killed by signal %i (%s); it reported no status.", sig,
                    SignalText(sig));
                return 128 + sig;
            }
            const int code = WEXITSTATUS(how);
            wxLogError("The service ended during start-up with exit status %i; it reported no status.", code);
            return code != 0 ? code : kNoStatusExit;
        }
        if (!pipeOpen && looked < 0 && errno == ECHILD) {
            // Not adopted (no subreaper here): gone, but how is not known.
            wxLogError("The service ended during start-up; it reported no status.");
            return kNoStatusExit;
        }
        if (time(nullptr) >= deadline) return -1;
    }
}

// libdaemon asks a function for the PID file path; -p gives it this one.
std::string g_pidFilePath;
const char* pidFileFromCommandLine() { return g_pidFilePath.c_str(); }

// Written by a plugin to a pipe or socket whose reader has gone, or past the
// file size limit: the write fails with EPIPE or EFBIG instead of the signal
// ending the whole service.
void IgnoreSignalsOfFailedWrites() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The PID in a PID file, when it holds one.
std::optional<pid_t> PidInFile(const char* path) {
    if (!path) return std::nullopt;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = strtol(text, &end, 10);
    if (end == text || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The program file a process runs, without the mark of a file replaced
// since it started; empty when it cannot be read, with the reason in
// `error`.
std::string ProgramOf(const std::string& proc, int* error) {
    char target[4096];
    const std::string link = proc + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    *error = length < 0 ? errno : 0;
    if (length <= 0) return "";
    std::string path(target, static_cast<size_t>(length));
    const std::string replaced = " (deleted)";
    if (path.size() > replaced.size() && path.ends_with(replaced)) path.resize(path.size() - replaced.size());
    return path;
}

enum class PidOwner { ThisService, Ended, OtherProgram };

// What the process `pid`, which exists, is: an instance of this service (the
// same program file, or one at the same path that an update has since
// replaced), an ended one not yet reaped, or another program. When that
// cannot be seen (no /proc, another user's process) it is taken to be an
// instance: refusing a start is the safer mistake.
PidOwner OwnerOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat mine {
    }, theirs{};
    if (stat("/proc/self/exe", &mine) == 0 && stat((proc + "/exe").c_str(), &theirs) == 0 &&
        mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
        return PidOwner::ThisService;
    int error = 0;
    const std::string own = ProgramOf("/proc/self", &error);
    if (own.empty()) return PidOwner::ThisService;
    const std::string other = ProgramOf(proc, &error);
    // A zombie has no program any more.
    if (other.empty()) return error == ENOENT ? PidOwner::Ended : PidOwner::ThisService;
    return own == other ? PidOwner::ThisService : PidOwner::OtherProgram;
}

// Signals that end a process by default and that a daemon receives by
// accident or from tools (a terminal gone, logrotate, a timer or profiler
// left armed, a power daemon). Registered so that they are logged instead
// of ending the service without Close.
constexpr int kStraySignals[] = {SIGHUP,  SIGUSR1,  SIGUSR2, SIGALRM, SIGVTALRM,
                                 SIGPROF, SIGWINCH, SIGIO,   SIGPWR};

// What is left once the run is over: the core's destruction, the
// framework's clean-up, the static destructors and the exit handlers, the
// plugins' among them (their libraries stay mapped until the process ends,
// with their threads perhaps still running). Plugin code may hang there; the
// process ends this long after the run at the latest, with the same status.
constexpr unsigned kExitSeconds = 5;

int EndsWithinBound(int status) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return status;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Signals stay the main thread's.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t watch;
    const auto body = +[](void* code) -> void* {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kExitSeconds;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        _exit(static_cast<int>(reinterpret_cast<intptr_t>(code)));
    };
    pthread_create(&watch, &attributes, body, reinterpret_cast<void*>(static_cast<intptr_t>(status)));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return status;
}

constexpr int kLongStartUpCallSeconds = 5;

int64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where the crash record lives: beside core.xml, in the state directory
// (--state-dir), or in the working directory when none is given.
std::string CrashRecordDirectory(const std::string& stateDirectory) {
    return stateDirectory.empty() ? wxGetCwd().utf8_string() : stateDirectory;
}

// Watches the main thread while it starts the core. A Load or Open that has
// not returned after kLongStartUpCallSeconds is logged, naming the plugin;
// from then on the watch also takes the signals: a terminating one ends the
// service at once (the plugins opened so far get no Close: the main thread
// is inside the stuck call), and the crash record's mark of that call keeps
// the plugin out at the next start. Other signals wait until the call
// returns and are then raised again for the main loop.
class StartUpWatch {
  public:
    // Without a thread for the watch (none can be created) the start goes
    // on unwatched.
    StartUpWatch() : m_target(wxLog::GetActiveTarget()) {
        m_started = pthread_create(&m_thread, nullptr, &StartUpWatch::Body, this) == 0;
    }
    ~StartUpWatch() {
        if (!m_started) return;
        m_done.store(true);
        m_wake.post();
        pthread_join(m_thread, nullptr);
    }
    StartUpWatch(const StartUpWatch&) = delete;
    StartUpWatch& operator=(const StartUpWatch&) = delete;

  private:
    static void* Body(void* watch) {
        static_cast<StartUpWatch*>(watch)->Run();
        return nullptr;
    }
    void Run() {
        wxLog::SetThreadActiveTarget(m_target);
        vrv::guard::Mark warned = 0;
        int64_t warnedSince = 0;
        std::vector<int> deferred;
        for (;;) {
            int64_t since = 0;
            const vrv::guard::Mark mark = vrv::guard::startUpCall(since);
            const int64_t running = MonotonicNanoseconds() - since;
            const bool stuck = mark != 0 && running >= int64_t(kLongStartUpCallSeconds) * 1000000000;
            if (stuck && (mark != warned || since != warnedSince)) {
                warned = mark;
                warnedSince = since;
                wxLogWarning("plugin %s: %s has not returned for %lld s; the start waits for it",
                             PluginOf(mark), vrv::guard::entryName(vrv::guard::entryOf(mark)),
                             static_cast<long long>(running / 1000000000));
            }
            if (!stuck) {
                for (const int sig : deferred) raise(sig);
                deferred.clear();
            }
            if (stuck) {
                pollfd watched{daemon_signal_fd(), POLLIN, 0};
                if (poll(&watched, 1, 100) > 0) {
                    const int sig = daemon_signal_next();
                    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) EndInside(sig, mark, running);
                    if (sig > 0) deferred.push_back(sig);
                }
            }
            if (!stuck) m_wake.wait(100);
            if (m_done.load()) break;
        }
        for (const int sig : deferred) raise(sig);
    }

    static std::string PluginOf(vrv::guard::Mark mark) {
        const vrv::guard::PluginSlot* slot = vrv::guard::pluginSlot(vrv::guard::slotOf(mark));
        return slot != nullptr ? slot->fileName : "?";
    }

    [[noreturn]] void EndInside(int sig, vrv::guard::Mark mark, int64_t running) {
        wxLogMessage("Received signal %i, Exiting...", sig);
        wxLogError(
            "plugin %s: %s has not returned for %lld s; the service ends inside it, without Close for the "
            "plugins opened before, and the plugin is kept out at the next start",
            PluginOf(mark), vrv::guard::entryName(vrv::guard::entryOf(mark)),
            static_cast<long long>(running / 1000000000));
        daemon_pid_file_remove();
        vrv::guard::serviceExits();
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
    }

    wxLog* const m_target;
    pt::semaphore m_wake;
    std::atomic<bool> m_done{false};
    pthread_t m_thread{};
    bool m_started = false;
};

// The signals that stop the service, read its settings again and write its
// statistics. A plugin that sets one of them to SIG_IGN or to a handler of
// its own would make the service deaf to it: the wait loop looks at them
// every tick and puts the service's handling back.
constexpr int kOwnSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1};
constexpr int kSignalCheckMilliseconds = 100;

class OwnSignals {
  public:
    // Notes the handling that the service has just registered.
    void remember() {
        for (size_t i = 0; i < std::size(kOwnSignals); ++i)
            m_known[i] = sigaction(kOwnSignals[i], nullptr, &m_own[i]) == 0;
    }
    // Restores each signal whose handling is no longer the service's; warns
    // once per signal.
    void restoreChanged() {
        for (size_t i = 0; i < std::size(kOwnSignals); ++i) {
            struct sigaction now {};
            if (!m_known[i] || sigaction(kOwnSignals[i], nullptr, &now) != 0 || Same(now, m_own[i])) continue;
            sigaction(kOwnSignals[i], &m_own[i], nullptr);
            if (m_warned[i]) continue;
            m_warned[i] = true;
            wxLogWarning(
                "The handling of signal %i (%s) was changed, by a plugin; the service's own is restored "
                "(again without a message if it changes again).",
                kOwnSignals[i], sigabbrev_np(kOwnSignals[i]));
        }
    }

  private:
    static bool Same(const struct sigaction& a, const struct sigaction& b) {
        if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
        return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                              : a.sa_handler == b.sa_handler;
    }

    struct sigaction m_own[std::size(kOwnSignals)] = {};
    bool m_known[std::size(kOwnSignals)] = {};
    bool m_warned[std::size(kOwnSignals)] = {};
};

// The main thread's own.
OwnSignals g_ownSignals;

}  // namespace

void tqServerApp::OpenCrashRecord() {
    const std::string path = vrv::guard::crashRecordIn(CrashRecordDirectory(m_stateDirectory));
    if (m_clearCrashes && unlink(path.c_str()) == 0)
        wxLogMessage("crash record %s removed (--clear-crashes): no plugin is kept out", path);
    const vrv::guard::OpenedRecord opened = vrv::guard::openCrashRecord(path);
    for (const std::string& warning : opened.warnings) wxLogWarning("%s", warning);
}

int tqServerApp::OnRun() {
    if (m_helpShown) return 0;
    // Whoever started us; systemd's main PID until the daemon says READY.
    InitSystemdNotify(getpid());
    daemon_pid_file_ident = "vurevevuvo";
    // The daemon library's own messages (about a stale PID file, say) carry
    // the service's identity.
    daemon_log_ident = daemon_pid_file_ident;
    if (!m_pidFile.empty()) {
        g_pidFilePath = m_pidFile;
        daemon_pid_file_proc = pidFileFromCommandLine;
    }

    if (m_foreground) {
        // Whoever runs the service in the foreground keeps its descriptors.
        daemon_log_use = DAEMON_LOG_STDERR;
        // The service's own messages go to standard error; what plugins
        // write to syslog carries the identity, PID and facility it has
        // in the daemon.
        OpenSystemLog(daemon_pid_file_ident);
        umask(022);
        return EndsWithinBound(Serve(false));
    }

    // What the caller had open is no business of the daemon. Closed before
    // the fork, in the launcher too: the daemon library waits for the status
    // with select, which cannot watch a descriptor numbered above 1,023, and
    // the pipes opened from here on get the lowest free numbers.
    CloseInheritedDescriptors();
    // The status comes through a pipe of our own: the launcher holds no end
    // that the daemon writes, so the daemon's death closes it. And the
    // launcher adopts the daemon when the intermediate process ends, so
    // that it can tell by what the daemon died.
    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) return errno;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        close(statusPipe[0]);
        close(statusPipe[1]);
        return error;
    }

    if (pid > 0) {
        close(statusPipe[1]);
        const int status = WaitForDaemon(pid, statusPipe[0]);
        if (status < 0) {
            wxLogError(wxGetTranslation("Timeout waiting for service to signal that it is running."));
            wxLogError(wxGetTranslation(
                "Please verify that the service is responding by connecting to it with a client."));
            return kNoStatusExit;
        }
        if (status != 0) wxLogError("Daemon returned %i", status);
        return status;
    }

    close(statusPipe[0]);
    g_statusWrite = statusPipe[1];
    daemon_log_use = DAEMON_LOG_SYSLOG;
    umask(022);
    // The daemon library left the working directory at the root.
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME));
    // Kept until the framework's clean-up: the program never replaces it.
    wxLog::SetActiveTarget(new wxLogSyslog(daemon_pid_file_ident));
    Serve(true);
    // The launcher has had its status; the daemon itself always ends well.
    return EndsWithinBound(0);
}

int tqServerApp::Serve(bool report) {
    const auto send = [report](StartupStatus status) {
        if (report) SendStatus(status);
    };
    // Before any plugin is loaded, so that no plugin write can end us.
    IgnoreSignalsOfFailedWrites();
    // Before any plugin is loaded too: a plugin that crashes is named, and
    // one that crashed or hung the last runs is kept out.
    vrv::guard::installCrashHandler(
        report ? vrv::guard::CrashLog::Syslog : vrv::guard::CrashLog::StandardError, daemon_pid_file_ident);
    OpenCrashRecord();

    // Threads of the core log straight to the active target; messages from
    // any other thread wake the wait loop, which hands them on.
    LogDirectlyFromNewThreads(wxLog::GetActiveTarget());
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = wake[0];
        m_wakeWrite.store(wake[1]);
    }

    // A PID file left by an instance that has ended is removed (the daemon
    // library does that); one that names a running instance means this one
    // must not start: a second core would load the same plugins.
    const char* pidPath = daemon_pid_file_proc();
    const std::optional<pid_t> previous = PidInFile(pidPath);
    const pid_t running = daemon_pid_file_is_running();
    const PidOwner owner = running > 0 ? OwnerOf(running) : PidOwner::Ended;
    if (running > 0 && owner == PidOwner::ThisService) {
        wxLogError("Another instance of the service is running (PID %i, PID file %s); not starting.",
                   static_cast<int>(running), pidPath);
        send(kNoPidFile);
        FlushHeldMessages();
        return kNoPidFile;
    }
    if (running > 0) {
        // Ended but not yet reaped, or the PID has been given to another
        // program since the instance that wrote the file ended.
        daemon_pid_file_remove();
        if (owner == PidOwner::OtherProgram) {
            wxLogWarning(
                "Removed the PID file %s of an instance that has ended (PID %i now runs another program).",
                pidPath, static_cast<int>(running));
        } else {
            wxLogWarning("Removed the PID file %s of an instance that has ended (PID %i).", pidPath,
                         static_cast<int>(running));
        }
    } else if (previous && access(pidPath, F_OK) != 0) {
        wxLogWarning("Removed the PID file %s of an instance that has ended (PID %i).", pidPath,
                     static_cast<int>(*previous));
    }

    // The PID file is the lock that a second instance sees: without it a
    // supervisor that sees status 1 starts another, and two cores would load
    // every plugin. So the core is not started, and nothing is left running.
    if (daemon_pid_file_create() < 0) {
        wxLogSysError("Could not create PID file");
        send(kNoPidFile);
        FlushHeldMessages();
        return kNoPidFile;
    }

    int failure = 0;
    bool haveSignals = daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) >= 0;
    for (const int sig : kStraySignals) {
        if (!haveSignals) break;
        haveSignals = daemon_signal_install(sig) >= 0;
        if (!haveSignals) daemon_signal_done();
    }
    // Before any plugin is loaded: what a plugin sets is not the service's.
    if (haveSignals) g_ownSignals.remember();
    if (!haveSignals) {
        // Without a signal channel nothing could stop the core again, so it
        // is not started.
        wxLogSysError("Could not register signal handlers");
        send(kNoSignals);
        failure = kNoSignals;
    } else if (!StartCoreWatched()) {
        wxLogSysError("Service routine did not start.");
        send(kNotStarted);
        failure = kNotStarted;
    } else {
        wxLogMessage("Successfully started");
        // Before the launcher exits: systemd takes this process as the
        // service's main one from here on.
        NotifySystemd(("READY=1\nMAINPID=" + std::to_string(getpid())).c_str());
        send(kStarted);
        WaitForTerminatingSignal();
        NotifySystemd("STOPPING=1");
    }

    // A Close or Unload that never returns does not hold the stop: the core
    // gives it up and ends the stop on another thread, and the service ends
    // from there, as it would here, with the status it would have.
    const int status = report ? 0 : failure;
    m_core->setStopTakeover([this, haveSignals, status] {
        FinishStop(haveSignals);
        vrv::guard::serviceExits();
        exit(EndsWithinBound(status));
    });
    m_core->Stop();
    FinishStop(haveSignals);
    return failure;
}

void tqServerApp::FinishStop(bool haveSignals) {
    if (haveSignals) daemon_signal_done();
    daemon_pid_file_remove();
    FlushHeldMessages();
    wxLogMessage("Done");
}

bool tqServerApp::StartCoreWatched() {
    // Pinged from the scheduler's tick while the service makes progress.
    if (SystemdWatchdogMicroseconds() > 0)
        m_core->setWatchdog(SystemdWatchdogMicroseconds(), &PingSystemdWatchdog);
    StartUpWatch watch;
    return m_core->Start();
}

void tqServerApp::WaitForTerminatingSignal() {
    // poll, not select: with many descriptors open the signal pipe may be
    // numbered above what a select set can hold.
    pollfd watched[2] = {{daemon_signal_fd(), POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
    const nfds_t count = m_wakeRead >= 0 ? 2 : 1;

    for (;;) {
        const int ready = poll(watched, count, kSignalCheckMilliseconds);
        g_ownSignals.restoreChanged();
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            wxLogSysError("poll() failed.");
            return;
        }
        if (count > 1 && watched[1].revents != 0) FlushHeldMessages();
        if (watched[0].revents == 0) continue;

        const int sig = daemon_signal_next();
        if (sig <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        switch (sig) {
            case SIGINT:
            case SIGQUIT:
            case SIGTERM:
                wxLogMessage("Received signal %i, Exiting...", sig);
                return;
            case SIGHUP:
                // What logrotate and operators send: read core.xml again.
                wxLogMessage("Received signal %i, reading the settings again", sig);
                m_core->reloadSettings();
                break;
            case SIGUSR1:
                // What an operator sends to see how the service is doing.
                wxLogMessage("Received signal %i, writing the statistics", sig);
                m_core->logStatistics();
                break;
            default:
                wxLogWarning("Received signal %i but did nothing with it.", sig);
                break;
        }
    }
}

void tqServerApp::FlushHeldMessages() {
    if (m_wakeRead >= 0) {
        char drain[64];
        while (read(m_wakeRead, drain, sizeof drain) > 0) {
        }
    }
    wxLog::FlushActive();
}

void tqServerApp::WakeUpIdle() {
    // Runs on the thread that logged; a write to a non-blocking pipe is all
    // that is safe to do here.
    const int fd = m_wakeWrite.load();
    if (fd < 0) {
        wxAppConsole::WakeUpIdle();
        return;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
}
