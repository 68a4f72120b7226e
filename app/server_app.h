/* SPDX-License-Identifier: MIT */
// The service's application object: command line, start-up (the
// executable's directory becomes the working directory and the core object
// is created), the run routine that daemonises and waits for signals, and
// the exit hook that destroys the core.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

class CoreService;
class wxCmdLineParser;

class tqServerApp : public wxAppConsole {
  public:
    tqServerApp();
    ~tqServerApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;

    // wx calls this on a thread that has just had a message held back for
    // the main thread; the wait loop wakes and hands it on.
    void WakeUpIdle() override;

    const wxFileName& ExePath() const { return m_exePath; }
    bool DebugMode() const { return m_debugMode; }

  private:
    // Daemon and foreground share this: PID file, signals, core start, wait,
    // stop. `report` sends the start-up status to a waiting launcher.
    // Returns the status of the failed step (2 or 3), or 0.
    int Serve(bool report);
    void WaitForTerminatingSignal();
    // The service's last steps once the core has stopped: the signals given
    // back, the PID file removed, "Done".
    void FinishStop(bool haveSignals);
    // Reads the crash record (removed first with --clear-crashes).
    void OpenCrashRecord();
    // The core's Start, with the watch on a Load or Open that never returns.
    bool StartCoreWatched();
    void FlushHeldMessages();

    wxSingleInstanceChecker m_instanceChecker;
    // Made by OnInit, destroyed by OnExit.
    std::unique_ptr<CoreService> m_core;
    wxFileName m_exePath;
    bool m_debugMode;
    // Additions for supervisors and tests: stay in the foreground, and a PID
    // file path of the caller's choosing.
    bool m_foreground;
    // --help was given: the usage text is out, nothing is started.
    bool m_helpShown = false;
    std::string m_pidFile;
    // --clear-crashes: forget the crash record, so no plugin is kept out.
    bool m_clearCrashes = false;
    // --plugins (or the build's default), each made absolute; empty for
    // plugins/ beside the executable.
    std::vector<wxString> m_pluginDirectories;
    // --state-dir, made absolute; empty for the working directory.
    std::string m_stateDirectory;
    // Wakes the wait loop when a thread's message is held for the main
    // thread; -1 while there is no wait loop.
    std::atomic<int> m_wakeWrite;
    int m_wakeRead;
};
