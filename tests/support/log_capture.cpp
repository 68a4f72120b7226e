// SPDX-License-Identifier: MIT
#include "log_capture.h"

#include <wx/init.h>
#include <wx/log.h>

#include <mutex>

namespace kit {

class LogCapture::Target : public wxLog {
  public:
    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back({level, msg.ToStdString()});
    }

  private:
    mutable std::mutex m_lock;
    std::vector<LogLine> m_lines;
};

LogCapture::LogCapture() : m_target(new Target) {
    // The framework's logging needs its runtime, for the main-thread check
    // among others; tests do not run through the application's entry.
    static wxInitializer runtime;
    wxLog::EnableLogging(true);
    m_previous = wxLog::SetActiveTarget(m_target);
}

LogCapture::~LogCapture() {
    wxLog::FlushActive();
    wxLog::SetActiveTarget(static_cast<wxLog*>(m_previous));
    delete m_target;
}

std::vector<LogLine> LogCapture::lines() const {
    // Messages of other threads wait in the framework's buffer until the
    // main thread flushes it.
    wxLog::FlushActive();
    return m_target->lines();
}

std::vector<LogLine> LogCapture::find(unsigned long level, const std::vector<std::string>& parts) const {
    std::vector<LogLine> out;
    for (const LogLine& l : lines()) {
        if (l.level != level) continue;
        bool all = true;
        for (const std::string& p : parts)
            if (l.text.find(p) == std::string::npos) all = false;
        if (all) out.push_back(l);
    }
    return out;
}

size_t LogCapture::count(const std::string& part) const {
    size_t n = 0;
    for (const LogLine& l : lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const LogLine& l : lines()) out += std::to_string(l.level) + ": " + l.text + "\n";
    return out;
}

}  // namespace kit
