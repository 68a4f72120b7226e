// SPDX-License-Identifier: MIT
#include "server_app.h"

#include <wx/cmdline.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "core_service.h"
#include "trace.h"

namespace {

// A directory named on the command line, absolute: relative to where the
// service was started, since the working directory becomes the
// executable's before it is used.
wxString absoluteDirectory(const wxString& named) {
    wxFileName directory = wxFileName::DirName(named);
    directory.MakeAbsolute();
    return directory.GetPath(wxPATH_GET_VOLUME);
}

// DIR:DIR:... as absolute directories, empty parts left out.
std::vector<wxString> directoryList(const wxString& named) {
    std::vector<wxString> directories;
    wxString rest = named;
    while (!rest.empty()) {
        wxString after;
        const wxString part = rest.BeforeFirst(':', &after);
        if (!part.empty()) directories.push_back(absoluteDirectory(part));
        rest = after;
    }
    return directories;
}

const wxCmdLineEntryDesc kCommandLine[] = {
    {wxCMD_LINE_SWITCH, "d", "debug",
     "accepted for old start scripts and without effect: the service forks all the same (-f does not)",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "f", "foreground", "stay in the foreground and log to standard error",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, "p", "pidfile", "write the PID file to PATH", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "plugins",
     "load the plugins from DIR instead of plugins/ beside the executable; DIR:DIR... searches "
     "each in turn, and a file name found twice is loaded from the first",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, nullptr, "state-dir",
     "keep core.xml and the crash record in DIR instead of the executable's directory", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, nullptr, "clear-crashes",
     "forget the plugins' crashes and hangs: a plugin kept out after a crash is loaded again",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

}  // namespace

tqServerApp::tqServerApp() : m_debugMode(false), m_foreground(false), m_wakeWrite(-1), m_wakeRead(-1) {
    // Held for the process's life and never asked: it refuses no second
    // instance.
    m_instanceChecker.Create("tqServer", "/tmp");
}

tqServerApp::~tqServerApp() = default;

void tqServerApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(kCommandLine);
}

bool tqServerApp::OnCmdLineHelp(wxCmdLineParser& parser) {
    // Help asked for is a success: the usage text, then an exit with 0,
    // without a core and without a fork.
    parser.Usage();
    m_helpShown = true;
    return true;
}

bool tqServerApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
    m_debugMode = parser.Found("debug");
    m_foreground = parser.Found("foreground");
    m_clearCrashes = parser.Found("clear-crashes");
    wxString pidFile;
    if (parser.Found("pidfile", &pidFile)) m_pidFile = pidFile.utf8_string();
    wxString plugins;
    if (parser.Found("plugins", &plugins)) m_pluginDirectories = directoryList(plugins);
    wxString state;
    if (parser.Found("state-dir", &state) && !state.empty())
        m_stateDirectory = absoluteDirectory(state).utf8_string();
    return true;
}

bool tqServerApp::OnInit() {
    if (!wxAppConsole::OnInit()) return false;
    if (m_helpShown) return true;

    const wxString argv0 = argc > 0 ? argv[0] : wxString();
    m_exePath.Assign(argv0, wxPATH_NATIVE);
    // Only absolute and not absolute are told apart: a relative path with a
    // directory part is looked up through PATH like a bare name.
    if (!wxIsAbsolutePath(m_exePath.GetFullPath())) {
        wxPathList path;
        path.AddEnvList("PATH");
        m_exePath = path.FindAbsoluteValidPath(argv0);
    }
    // Not found through PATH leaves the path empty, which this makes the
    // current directory. These are the flags of the framework's "all" set,
    // named one by one as 3.2 asks.
    constexpr int kNormaliseAll = wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                                  wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT;
    m_exePath.Normalize(kNormaliseAll, wxEmptyString, wxPATH_NATIVE);
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME));

    // --verbose, the framework's own switch, turns on the trace of events.
    vrv::setTracing(wxLog::GetVerbose());
    m_core = std::make_unique<CoreService>(m_exePath);
    if (!m_pluginDirectories.empty()) m_core->setPluginDirectories(m_pluginDirectories);
    if (!m_stateDirectory.empty()) m_core->setStateDirectory(m_stateDirectory);
    // The service runs one core for the life of its process: a library is
    // never unmapped under a thread that a plugin left running after Unload.
    m_core->setKeepLibrariesMapped(true);
    return true;
}

int tqServerApp::OnExit() {
    m_core.reset();
    return wxAppConsole::OnExit();
}
