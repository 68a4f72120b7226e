/* SPDX-License-Identifier: MIT */
// What the service host sees of the core: one object that it makes, starts,
// stops and destroys, and asks to read the settings again or to log the
// statistics. Nothing else of the core is on the host's include path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ServiceCore;
class wxFileName;
class wxString;

class CoreService {
  public:
    explicit CoreService(const wxFileName& exePath);
    ~CoreService();
    CoreService(const CoreService&) = delete;
    CoreService& operator=(const CoreService&) = delete;

    // Where the plugins are found; plugins/ beside the executable unless
    // set (before Start).
    void setPluginDirectory(const wxString& directory);
    // Several, searched in order: a file name found in more than one is
    // loaded from the first.
    void setPluginDirectories(const std::vector<wxString>& directories);
    // Where core.xml and the crash record are kept; the working directory
    // (the executable's) unless set (before Start).
    void setStateDirectory(const std::string& directory);
    // Plugin libraries stay mapped after their Unload, until the process
    // ends, so that a thread a plugin left running never loses its code.
    // Set before Start; off by default.
    void setKeepLibrariesMapped(bool keep);
    // A supervisor's watchdog of this period (microseconds): `ping` is called
    // every quarter period while the event handler thread and the scheduler
    // thread make progress, and not while a Write or IOCTL has run for half
    // the period. Set before Start.
    void setWatchdog(long long periodMicroseconds, void (*ping)());

    // The end of a stop that a plugin's Close or Unload held: each Close and
    // Unload has a bound (ServiceCore::kStopCallMilliseconds); one that has
    // not returned by then is given up on with a warning, the rest of the
    // stop runs on another thread, and `finish` is called there once the
    // core has stopped. It must end the process. Set before Stop; without
    // it Stop waits for every Close and Unload.
    void setStopTakeover(std::function<void()> finish);

    // False, with an error logged, when the core could not start; Stop then
    // ends what was begun.
    bool Start();
    // Harmless on a core never started, and when repeated.
    void Stop();

    // The settings file is read again on the scheduler's next tick (SIGHUP).
    void reloadSettings();
    // The statistics report to the log (SIGUSR1).
    void logStatistics() const;

  private:
    std::unique_ptr<ServiceCore> m_core;
};
