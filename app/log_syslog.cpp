// SPDX-License-Identifier: MIT
#include "log_syslog.h"

#include <syslog.h>

// Turns each framework log record into one syslog entry, its level mapped to a priority and its
// text sent as UTF-8, over the process-wide log that the constructor opens and the destructor
// closes.
wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

void OpenSystemLog(const char* ident) { openlog(ident, LOG_PID | LOG_CONS, LOG_DAEMON); }

// A null identity becomes an empty string. m_ident is initialised before the body runs, so the
// pointer handed on is already the member's own.
wxLogSyslog::wxLogSyslog(const char* ident) : m_ident(ident ? ident : "") { OpenSystemLog(m_ident.c_str()); }

// Runs before m_ident is destroyed, as members go after the destructor's body.
wxLogSyslog::~wxLogSyslog() { closelog(); }

int wxLogSyslog::PriorityFor(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError:
            return LOG_CRIT;
        case wxLOG_Error:
            return LOG_ERR;
        case wxLOG_Warning:
            return LOG_WARNING;
        case wxLOG_Message:
            return LOG_INFO;
        // Ranks above wxLOG_Message: NOTICE is more severe than INFO.
        case wxLOG_Status:
            return LOG_NOTICE;
        case wxLOG_Info:
            return LOG_INFO;
        case wxLOG_Debug:
            return LOG_DEBUG;
        case wxLOG_Trace:
            return LOG_DEBUG;
        // Levels without a case, such as an application's own from wxLOG_User up, are still
        // logged.
        default:
            return LOG_INFO;
    }
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    // The text is data, never the format: a '%' in a message stays as it is.
    syslog(PriorityFor(level), "%s", static_cast<const char*>(msg.utf8_str()));
}

// The empty record info is harmless, as DoLogRecord ignores it; the entry gets LOG_INFO.
void wxLogSyslog::DoLogText(const wxString& msg) { DoLogRecord(wxLOG_Message, msg, wxLogRecordInfo()); }
