// The run routine: daemonise (or stay in the foreground), report the
// start-up status to the launcher, wait for a terminating signal on the
// main thread and shut down.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <string>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "log_syslog.h"
#include "server_app.h"
#include "service_core.h"
#include "thread_log_target.h"

namespace {

constexpr int kStatusWaitSeconds = 60;
constexpr int kNoStatusExit = 255;

enum StartupStatus { kStarted = 0, kNoPidFile = 1, kNoSignals = 2, kNotStarted = 3 };

// libdaemon asks a function for the PID file path; -p gives it this one.
std::string g_pidFilePath;
const char* pidFileFromCommandLine() { return g_pidFilePath.c_str(); }

}  // namespace

int tqServerApp::OnRun() {
    daemon_pid_file_ident = "vurevevuvo";
    if (!m_pidFile.empty()) {
        g_pidFilePath = m_pidFile;
        daemon_pid_file_proc = pidFileFromCommandLine;
    }

    if (m_foreground) {
        umask(022);
        return Serve(false);
    }

    daemon_retval_init();
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        daemon_retval_done();
        return error;
    }

    if (pid > 0) {
        const int status = daemon_retval_wait(kStatusWaitSeconds);
        if (status < 0) {
            wxLogError(wxGetTranslation("Timeout waiting for service to signal that it is running."));
            wxLogError(wxGetTranslation(
                "Please verify that the service is responding by connecting to it with a client."));
            return kNoStatusExit;
        }
        if (status != 0) wxLogError("Daemon returned %i", status);
        return status;
    }

    umask(022);
    // The daemon library left the working directory at the root.
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME));
    // Kept until the framework's clean-up: the program never replaces it.
    wxLog::SetActiveTarget(new wxLogSyslog(daemon_pid_file_ident));
    Serve(true);
    // The launcher has had its status; the daemon itself always ends well.
    return 0;
}

int tqServerApp::Serve(bool report) {
    const auto send = [report](StartupStatus status) {
        if (report) daemon_retval_send(status);
    };

    // Threads of the core log straight to the active target; messages from
    // any other thread wake the wait loop, which hands them on.
    LogDirectlyFromNewThreads(wxLog::GetActiveTarget());
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = wake[0];
        m_wakeWrite.store(wake[1]);
    }

    const bool havePidFile = daemon_pid_file_create() >= 0;
    if (!havePidFile) {
        wxLogSysError("Could not create PID file");
        send(kNoPidFile);
    }

    int failure = 0;
    const bool haveSignals = daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) >= 0;
    if (!haveSignals) {
        // Without a signal channel nothing could stop the core again, so it
        // is not started.
        wxLogSysError("Could not register signal handlers");
        send(kNoSignals);
        failure = kNoSignals;
    } else if (!g_Service->Start()) {
        wxLogSysError("Service routine did not start.");
        send(kNotStarted);
        failure = kNotStarted;
    } else {
        wxLogMessage("Successfully started");
        send(kStarted);
        WaitForTerminatingSignal();
    }

    g_Service->Stop();
    if (haveSignals) daemon_signal_done();
    // Only our own: a file we could not create may belong to another
    // instance.
    if (havePidFile) daemon_pid_file_remove();
    FlushHeldMessages();
    wxLogMessage("Done");
    return failure;
}

void tqServerApp::WaitForTerminatingSignal() {
    const int signalFd = daemon_signal_fd();
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(signalFd, &watched);
    if (m_wakeRead >= 0) FD_SET(m_wakeRead, &watched);

    for (;;) {
        fd_set ready = watched;
        if (select(FD_SETSIZE, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            wxLogSysError("select() failed.");
            return;
        }
        if (m_wakeRead >= 0 && FD_ISSET(m_wakeRead, &ready)) FlushHeldMessages();
        if (!FD_ISSET(signalFd, &ready)) continue;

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
