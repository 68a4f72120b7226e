// SPDX-License-Identifier: MIT
#include "recorder_log.h"
#include "wait.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <vurevevuvo/plugin.h>

namespace kit {

// Sets up copies of the recorder library, each with a text settings file, and turns the logs they
// write back into Call entries. A log is parsed from its start at each reading and an incomplete
// last entry is left out, so waitForLog can poll a file that is still growing. The predicates work
// on such a parsed log and never read the file themselves.
std::string installRecorder(const std::string& dir, const std::string& name,
                            const RecorderSettings& settings) {
    const std::string copy = dir + "/" + name;
    // Throws if the target exists, so a name can be installed once per directory; later changes of
    // the settings go through writeRecorderSettings alone.
    std::filesystem::copy_file(RECORDER_SO, copy);
    writeRecorderSettings(dir, name, settings);
    return copy;
}

void writeRecorderSettings(const std::string& dir, const std::string& name,
                           const RecorderSettings& settings) {
    std::ostringstream s;
    // std::hex stays in force for the numbers that follow, so the ID 0x42 is written as 42; the
    // pause alone switches to decimal and back.
    s << std::hex << "id " << settings.id << "\nservices";
    for (const uint32_t mask : settings.services) s << ' ' << mask;
    s << "\naccepts-read " << settings.acceptsRead << "\naccepts-write " << settings.acceptsWrite
      << "\nstart-thread " << settings.startThread << "\nload-error "
      << static_cast<uint32_t>(settings.loadError) << "\nkeep-writes " << settings.keepWrites << '\n';
    if (!settings.log.empty()) s << "log " << settings.log << '\n';
    for (const auto& [point, sends] :
         {std::pair{"load", &settings.atLoad}, std::pair{"open", &settings.atOpen},
          std::pair{"write", &settings.atFirstWrite}}) {
        s << "pause " << point << ' ' << std::dec << sends->pause.count() << std::hex << '\n';
        // The mark is widened because a uint8_t would be written as a character. The data comes
        // last on the line, so it may contain blanks.
        for (const RecorderEvent& e : sends->events)
            s << "send " << point << ' ' << e.source.value_or(settings.id) << ' ' << e.flags << ' '
              << e.eventClass << ' ' << unsigned{e.mark} << ' ' << e.data << '\n';
    }
    const std::string stem = name.ends_with(".so") ? name.substr(0, name.size() - 3) : name;
    writeFile(dir + "/" + stem + ".settings", s.str());
}

std::vector<Call> readLog(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<Call> entries;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t eol = bytes.find('\n', at);
        if (eol == std::string::npos) break;  // an entry still being written
        Call e;
        unsigned word = 0, length = 0;
        char entry[16] = {0}, plugin[256] = {0};
        // A header line has eight fields, its numbers in hex except the length and the thread ID.
        // The widths leave room for the closing null of each buffer, and a line with fewer fields
        // ends the reading.
        if (std::sscanf(bytes.c_str() + at, "%15s %x %x %x %x %u %ld %255s", entry, &word, &e.flags,
                        &e.eventClass, &e.sourceId, &length, &e.tid, plugin) != 8)
            break;
        e.entry = entry;
        e.plugin = plugin;
        // The second field is one word whose meaning depends on the entry: a cookie, a status or a
        // request.
        if (e.entry == "Read" || e.entry == "Return")
            e.cookie = word;
        else if (e.entry == "Sent")
            e.status = static_cast<int32_t>(word);
        else
            e.request = word;
        // An entry is its header line, `length` bytes of data and one closing byte. With eol at 40
        // and length 6 it ends at 48, so a file of 47 bytes still lacks the last byte and the
        // entry waits for the next reading.
        if (eol + 1 + length + 1 > bytes.size()) break;
        e.bytes = bytes.substr(eol + 1, length);
        e.length = length;
        e.startup = (e.entry == "Read" || e.entry == "Return") && e.cookie == 0 && length == 0;
        e.order = entries.size();
        entries.push_back(std::move(e));
        at = eol + 1 + length + 1;
    }
    return entries;
}

std::vector<Call> waitForLog(const std::string& path, const LogPredicate& done,
                             std::chrono::milliseconds limit) {
    std::vector<Call> log;
    vrv::pollUntil(vrv::deadlineIn(limit), 5, [&] {
        log = readLog(path);
        return done(log);
    });
    return log;
}

// Applies `done` once more to the returned log, since waitForLog does not tell whether it ran out
// of time.
bool waitUntilLogged(const std::string& path, const LogPredicate& done, std::chrono::milliseconds limit) {
    return done(waitForLog(path, done, limit));
}

size_t countEntries(const std::vector<Call>& log, const std::string& entry, const std::string& plugin) {
    size_t n = 0;
    for (const Call& c : log) n += c.entry == entry && (plugin.empty() || c.plugin == plugin) ? 1 : 0;
    return n;
}

// The lambda captures copies of the strings, so the predicate may outlive the arguments.
LogPredicate hasEntries(const std::string& entry, size_t n, const std::string& plugin) {
    return [=](const std::vector<Call>& log) { return countEntries(log, entry, plugin) >= n; };
}

bool isText(const Call& e) {
    return e.entry == "Write" && e.flags == PE_SELECT_7 && e.eventClass == PE_TEXT_CLASS;
}

bool isMemoryState(const Call& e) {
    return e.entry == "Write" && e.flags == PE_SELECT_3 && e.eventClass == PE_XML_CLASS;
}

bool isTargetedDocument(const Call& e) { return e.entry == "IOCTL" && e.request == PE_IOCTL_TARGETED; }

std::vector<std::string> coreMessages(const std::vector<Call>& log) {
    std::vector<std::string> out;
    // The source is checked here because isText and isMemoryState look only at the entry, flags
    // and class, which a plugin's own event can share.
    for (const Call& e : log) {
        if ((isText(e) || isMemoryState(e)) && e.sourceId == PE_CORE_ID) out.push_back(e.bytes);
    }
    return out;
}

std::string memoryStateText(bool throttling, long time) {
    return "<?xml ?><Kolt><Memory ID=\"-2147483648\" Throttling=\"" + std::string(throttling ? "1" : "0") +
           "\" Time=\"" + std::to_string(time) + "\" /></Kolt>";
}

// A file that cannot be opened reads as empty, which lets readLog treat a log that does not exist
// yet as one without entries.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace kit
