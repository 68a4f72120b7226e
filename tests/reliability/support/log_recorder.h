// Records what the core logs while it is alive, in place of the active log
// target.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace rel {

class LogRecorder : public wxLog {
  public:
    LogRecorder() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogRecorder() override { wxLog::SetActiveTarget(m_previous); }

    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }
    // Number of messages that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& m : messages()) n += m.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

  protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back(message.ToStdString());
    }

  private:
    wxLog* m_previous;
    mutable std::mutex m_lock;
    std::vector<std::string> m_messages;
};

}  // namespace rel
