// SPDX-License-Identifier: MIT
// The syslog target in this process, read back from a private /dev/log.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include <wx/init.h>
#include <wx/log.h>

#include "log_syslog.h"
#include "pt.h"
#include "syslog_sink.h"
#include "thread_log_target.h"

namespace {

// Puts a fresh wxLogSyslog in place as the active wx target for each test and reads back what it
// sent through m_sink. A test logs a text made by Unique(), waits for it with Await() and then
// counts the copies with WithText(). SetUp and TearDown swap the target in and out, so the
// previous one is active again between tests.
class SyslogTargetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { wxInitialize(); }
    static void TearDownTestSuite() { wxUninitialize(); }

    void SetUp() override {
        std::string why;
        m_sink = SyslogSink::Get(&why);
        if (!m_sink) GTEST_SKIP() << "no private /dev/log: " << why;
        ASSERT_TRUE(m_sink->Clear()) << "the log of an earlier test was not received";
        m_target = new wxLogSyslog("vurevevuvo");
        m_previous = wxLog::SetActiveTarget(m_target);
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped or failed. No target was installed then, so
        // there is nothing to put back.
        if (!m_target) return;
        // The old target goes back before the delete, so that wxLog never points at a destroyed
        // one.
        wxLog::SetActiveTarget(m_previous);
        delete m_target;
    }

    // Every entry with exactly this text.
    std::vector<SyslogEntry> WithText(const std::string& text) {
        std::vector<SyslogEntry> out;
        for (const SyslogEntry& e : m_sink->Entries())
            if (e.text == text) out.push_back(e);
        return out;
    }
    std::optional<SyslogEntry> Await(const std::string& text) {
        return m_sink->WaitFor([&](const SyslogEntry& e) { return e.text == text; });
    }
    static std::string Unique(const char* what) {
        // The number keeps texts of one run apart and the process ID those of different runs: the
        // third call with "percent" in process 4711 gives "percent #3 of 4711". The counter has no
        // lock, so call this from the test's thread only.
        static int counter = 0;
        return std::string(what) + " #" + std::to_string(++counter) + " of " + std::to_string(getpid());
    }

    SyslogSink* m_sink = nullptr;
    wxLogSyslog* m_target = nullptr;
    wxLog* m_previous = nullptr;
};

struct LevelCase {
    const char* name;
    // Gets the target as well as the text, so that a case can bypass the wxLog functions and call
    // the target itself.
    std::function<void(wxLogSyslog*, const wxString&)> log;
    int priority;
    const char* suffix;  // what the framework appends to the text
};

const LevelCase kLevels[] = {
    {"Error", [](wxLogSyslog*, const wxString& t) { wxLogError("%s", t); }, LOG_ERR, ""},
    {"SysError",
     [](wxLogSyslog*, const wxString& t) {
         // wxLogSysError appends the last system error to the text. Setting errno right before the
         // call fixes the suffix, as ENOENT is 2.
         errno = ENOENT;
         wxLogSysError("%s", t);
     },
     LOG_ERR, " (error 2: No such file or directory)"},
    {"Warning", [](wxLogSyslog*, const wxString& t) { wxLogWarning("%s", t); }, LOG_WARNING, ""},
    {"Message", [](wxLogSyslog*, const wxString& t) { wxLogMessage("%s", t); }, LOG_INFO, ""},
    {"Status", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(wxLOG_Status, "%s", t); }, LOG_NOTICE, ""},
    {"Info", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(wxLOG_Info, "%s", t); }, LOG_INFO, ""},
    {"Debug", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(wxLOG_Debug, "%s", t); }, LOG_DEBUG, ""},
    {"Trace", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(wxLOG_Trace, "%s", t); }, LOG_DEBUG, ""},
    {"UserLevel8", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(8, "%s", t); }, LOG_INFO, ""},
    {"UserLevel42", [](wxLogSyslog*, const wxString& t) { wxLogGeneric(42, "%s", t); }, LOG_INFO, ""},
    // The framework aborts on a fatal error before any target sees it, so
    // the record is handed to the target directly.
    {"Fatal", [](wxLogSyslog* s, const wxString& t) { s->LogRecord(wxLOG_FatalError, t, wxLogRecordInfo()); },
     LOG_CRIT, ""},
    {"PlainText", [](wxLogSyslog* s, const wxString& t) { s->LogText(t); }, LOG_INFO, ""},
};

// GoogleTest prints the parameter with this; without it a failure would show the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

class SyslogLevelTest : public SyslogTargetTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SyslogLevelTest, WritesTheBareTextOnceAtTheLevelsPriority) {
    const std::string text = Unique(GetParam().name);
    const std::string expected = text + GetParam().suffix;
    GetParam().log(m_target, wxString::FromUTF8(text));
    // Logged after the case's message, so once it has arrived the count below is not taken too
    // early.
    wxLogMessage("%s", "sentinel " + text);
    ASSERT_TRUE(Await("sentinel " + text)) << "nothing reached syslog";

    const std::vector<SyslogEntry> got = WithText(expected);
    ASSERT_EQ(got.size(), 1u) << "expected exactly one entry \"" << expected << "\"";
    EXPECT_EQ(got[0].priority, GetParam().priority);
    // LOG_DAEMON is defined shifted, as 3 << 3 = 24, while the entry holds the bare facility
    // number 3.
    EXPECT_EQ(got[0].facility, LOG_DAEMON >> 3);
    EXPECT_EQ(got[0].ident, "vurevevuvo");
    EXPECT_EQ(got[0].pid, getpid());
    // WithText() finds exact matches only. This pass catches a second copy with something added,
    // such as a time stamp in front.
    for (const SyslogEntry& e : m_sink->Entries())
        EXPECT_TRUE(e.text.find(text) == std::string::npos || e.text == expected ||
                    e.text == "sentinel " + text)
            << "the message also arrived as \"" << e.raw << "\"";
}

INSTANTIATE_TEST_SUITE_P(Levels, SyslogLevelTest, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyslogTargetTest, PerCentSignsAreWrittenUnchanged) {
    // wx gets the text as an argument of "%s" and leaves its signs alone. A target that used the
    // text as a format itself would change it.
    const std::string text = "100% done, %d %s %n %% " + Unique("percent");
    wxLogWarning("%s", text);
    const auto got = Await(text);
    ASSERT_TRUE(got) << "text with per-cent signs did not arrive unchanged";
    EXPECT_EQ(got->priority, LOG_WARNING);
}

TEST_F(SyslogTargetTest, DefaultIdentityIsUnknown) {
    // Repeats the swap of SetUp with a target built without a name. Both members are updated, so
    // TearDown restores and deletes the right objects.
    wxLog::SetActiveTarget(m_previous);
    delete m_target;
    m_target = new wxLogSyslog();
    m_previous = wxLog::SetActiveTarget(m_target);
    const std::string text = Unique("default identity");
    wxLogMessage("%s", text);
    const auto got = Await(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ident, "UNKNOWN");
    EXPECT_EQ(got->facility, LOG_DAEMON >> 3);
}

// A thread of the threading layer logs while the main thread does nothing
// but wait for the datagram; the thread itself waits until it has arrived.
class LoggingThread : public pt::thread {
  public:
    LoggingThread(std::string text) : pt::thread(false), m_text(std::move(text)) {}
    // Waits here because execute() uses the members, which are destroyed as soon as this body
    // ends.
    ~LoggingThread() override { waitfor(); }
    pt::semaphore seen;
    std::atomic<bool> wasSeen{false};

  protected:
    void execute() override {
        wxLogError("%s", m_text);
        // Keeps the thread alive until the message was seen, so its arrival cannot be owed to the
        // thread's end. After 15 s without a post the result is false.
        wasSeen = seen.wait(15000);
    }
    void cleanup() override {}

  private:
    std::string m_text;
};

TEST_F(SyslogTargetTest, MessagesFromAnotherThreadArriveWhileTheMainThreadWaits) {
    LogDirectlyFromNewThreads(m_target);
    const std::string text = Unique("from a worker thread");
    LoggingThread worker(text);
    ASSERT_TRUE(worker.start());
    const auto got = Await(text);
    // Posted before the result is asserted, so that the worker ends at once even if its message
    // never came.
    worker.seen.post();
    worker.waitfor();
    ASSERT_TRUE(got) << "the thread's message was held back for the main thread";
    EXPECT_TRUE(worker.wasSeen);
    EXPECT_EQ(got->priority, LOG_ERR);
    EXPECT_EQ(got->pid, getpid());
    // Nothing is left over to be flushed later as a second copy.
    wxLog::FlushActive();
    wxLogMessage("%s", "after " + text);
    ASSERT_TRUE(Await("after " + text));
    EXPECT_EQ(WithText(text).size(), 1u);
    // Withdraws the target before TearDown deletes it.
    LogDirectlyFromNewThreads(nullptr);
}

}  // namespace
