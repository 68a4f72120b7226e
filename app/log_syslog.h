/* SPDX-License-Identifier: MIT */
// Log target of the daemon: every message goes to the system log, tagged
// with the service's identity and process ID, at a priority that follows
// the message's level.
#pragma once

#include <string>

#include <wx/log.h>

// Opens the system log for the whole process with the service's options:
// the identity `ident` (kept by the C library as a pointer: it must live as
// long as the process logs), the process ID in every entry, facility
// LOG_DAEMON. Whatever plugins write with syslog carries the same.
void OpenSystemLog(const char* ident);

class wxLogSyslog : public wxLog {
  public:
    wxLogSyslog();
    explicit wxLogSyslog(const char* ident);
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

    // The syslog priority for a framework log level.
    static int PriorityFor(wxLogLevel level);

  protected:
    // The framework hands each message here once, as its bare text (with the
    // system error suffix for system errors), so nothing below formats it.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    // Text without a level is written as a plain message.
    void DoLogText(const wxString& msg) override;

  private:
    // openlog keeps a pointer to the identity, so it lives as long as we do.
    std::string m_ident;
};
