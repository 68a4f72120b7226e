// SPDX-License-Identifier: MIT
#include "crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "call_mark.h"
#include "crash_record.h"
#include "signal_safe_text.h"

namespace vrv::guard {

namespace {

// Turns a fatal signal, or an exit() the service did not announce, into a log line, and into a
// crash record line when a plugin is blamed for a signal. installCrashHandler prepares beforehand
// what the handler should not fetch itself: the UTC offset, a connected syslog socket and an
// alternate stack. onFatalSignal picks a plugin from the thread's mark or the faulting address,
// reports it and sends the signal again with its default action. onExit covers exit() and stands
// aside once serviceExits has set its flag.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kSignalStackBytes = 64 * 1024;

std::atomic<int> g_syslogFd{-1};
const char* g_ident = "vurevevuvo";
long g_utcOffset = 0;  // of local time, at install
std::atomic<bool> g_serviceExits{false};
// Set by the first fatal signal and not cleared, so a single thread writes the report.
std::atomic<bool> g_handling{false};

thread_local bool t_hasSignalStack = false;

// The program counter saved when the signal arrived; 0 where the architecture is not handled.
uintptr_t instructionOf(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// "Mmm dd hh:mm:ss" of local time, from the offset taken at install.
void appendTimestamp(SafeLine& line) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r is not async-signal-safe, so the calendar date is worked out by hand from here
    // on.
    const int64_t local = static_cast<int64_t>(time(nullptr)) + g_utcOffset;
    int64_t days = local / 86400;
    const int64_t seconds = local % 86400;
    // Civil date from days since 1970-01-01.
    days += 719468;
    // The shifted day count starts at 0000-03-01, which puts a leap day at the end of its year. An
    // era is 400 years, or 146097 days.
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March; five of them in a row hold 153 days. Traced for 1970-01-01:
    // days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1 and month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    line.text(kMonths[month - 1]).text(" ").number(static_cast<uint64_t>(day), 10, 2, ' ').text(" ");
    line.number(static_cast<uint64_t>(seconds / 3600), 10, 2).text(":");
    line.number(static_cast<uint64_t>(seconds / 60 % 60), 10, 2).text(":");
    line.number(static_cast<uint64_t>(seconds % 60), 10, 2);
}

// One line to the log: a syslog datagram at LOG_DAEMON | LOG_CRIT in the
// daemon, standard error in the foreground.
void logLine(const SafeLine& text) {
    const int fd = g_syslogFd.load();
    if (fd >= 0) {
        SafeLine datagram;
        // The priority is facility * 8 + severity: 3 for daemon and 2 for critical give 26.
        datagram.text("<26>");
        appendTimestamp(datagram);
        datagram.text(" ").text(g_ident).text("[").number(static_cast<uint64_t>(getpid())).text("]: ");
        datagram.append(text.data(), text.size());
        // MSG_DONTWAIT gives the line up rather than hold a dying process on a full socket;
        // MSG_NOSIGNAL keeps a closed one from raising SIGPIPE.
        [[maybe_unused]] const ssize_t n =
            send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    // Copied so that text and line break leave in one write.
    SafeLine line = text;
    line.text("\n");
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // A second fatal signal while this one is handled (a fault in the
    // handler, or on another thread) takes the default action at once.
    if (!g_handling.exchange(true)) {
        const Mark mark = t_callMark;
        // A fault raised by the kernel has a positive si_code; a signal sent by a process has 0 or
        // less. abort() also falls in the second group, but with this process's own ID, so it
        // still counts as ours.
        const bool sentFromOutside = info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
        int slot = -1;
        uint32_t entry = 0;
        if (!sentFromOutside) {
            // The mark comes before the address: a plugin that passes a bad pointer to a C library
            // function faults outside its own code and is still found.
            if (mark != 0) {
                slot = slotOf(mark);
                entry = entryOf(mark);
            } else if (info != nullptr && info->si_code > 0) {
                // Only a kernel-raised fault gets here. After abort() on an unmarked thread the
                // instruction lies in the C library and says nothing about the caller, so the slot
                // stays -1.
                slot = slotOfAddress(instructionOf(context));
                entry = kOwnThread;
            }
        }
        const PluginSlot* plugin = pluginSlot(slot);
        SafeLine line;
        if (plugin != nullptr) {
            const uint32_t id = plugin->id.load(std::memory_order_relaxed);
            line.text("plugin ")
                .text(plugin->fileName)
                .text(" (ID ")
                .hex8(id)
                .text(") crashed the service: ");
            line.text(signalName(sig)).text(entry == kOwnThread ? " on " : " in ").text(entryName(entry));
            logLine(line);
            const int fd = recordDescriptor();
            if (fd >= 0) {
                SafeLine record;
                const int64_t now = bootTimeNow();
                formatLine(record, LineKind::Crash, now, static_cast<int64_t>(time(nullptr)),
                           now - serviceStartedAt(), bootId(), sig, entry, id, plugin->identity,
                           plugin->fileName);
                [[maybe_unused]] const ssize_t n = write(fd, record.data(), record.size());
                fdatasync(fd);
            }
        } else if (sentFromOutside) {
            line.text("the service received ").text(signalName(sig)).text(" from process ");
            line.number(static_cast<uint64_t>(info->si_pid)).text("; no plugin is blamed");
            logLine(line);
        } else {
            line.text("the service crashed: ").text(signalName(sig));
            line.text(" in its own code or a library of its own; no plugin is blamed");
            logLine(line);
        }
    }
    // The default action: blocked while the handler runs, the signal sent
    // again to this thread ends the process as soon as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    // Aimed at this thread: a signal to the whole process could be taken by another thread while
    // this one returns to the faulting instruction.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
    errno = savedErrno;
}

// Runs on the thread that called exit(), which is why that thread's mark can name the caller.
void onExit(int status, void*) {
    if (g_serviceExits.load()) return;
    const Mark mark = t_callMark;
    // A mark of 0 gives slot -1, for which pluginSlot returns null.
    const PluginSlot* plugin = pluginSlot(slotOf(mark));
    SafeLine line;
    line.text("exit(").signedNumber(status).text(") was called ");
    if (plugin != nullptr) {
        line.text("by plugin ").text(plugin->fileName).text(" (ID ").hex8(plugin->id.load()).text(") in ");
        line.text(entryName(entryOf(mark)));
    } else {
        line.text("on a thread outside the service's own stop (a plugin's own thread or a library)");
    }
    line.text(", not by the service: it ends with status ").number(kForeignExitStatus);
    logLine(line);
    _exit(kForeignExitStatus);
}

// Connected at install, so that the handler needs only send(). With -1, logLine writes to standard
// error instead.
int connectSyslog() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void giveThreadSignalStack() {
    if (t_hasSignalStack) return;
    stack_t current{};
    // Without SS_DISABLE the thread already has an alternate stack, and that one is left in place.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        t_hasSignalStack = true;
        return;
    }
    // Kept for the thread's life, and beyond: a thread's stack is never
    // freed under it.
    void* memory = std::malloc(kSignalStackBytes);
    if (memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    // The memory may be freed only when the kernel refused the stack; otherwise a later signal
    // would run on it.
    if (sigaltstack(&stack, nullptr) == 0)
        t_hasSignalStack = true;
    else
        std::free(memory);
}

void installCrashHandler(CrashLog log, const char* ident) {
    if (ident != nullptr) g_ident = ident;
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utcOffset = local.tm_gmtoff;
    if (log == CrashLog::Syslog) g_syslogFd.store(connectSyslog());
    // An alternate stack belongs to one thread: this covers the installing thread, and others have
    // to make the call themselves.
    giveThreadSignalStack();
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK is what makes the handler use the alternate stack; without it a stack overflow
    // would leave it no room to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int sig : kFatalSignals) sigaction(sig, &action, nullptr);
    // Functions given to on_exit add up, so a repeated install must not register a second one. A
    // failed registration is tried again.
    static bool hooked = false;
    if (!hooked) hooked = on_exit(onExit, nullptr) == 0;
}

// Has to come before the service's own exit(), or onExit ends the process with kForeignExitStatus.
void serviceExits() { g_serviceExits.store(true); }

}  // namespace vrv::guard
