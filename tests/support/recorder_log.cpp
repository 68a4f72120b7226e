// SPDX-License-Identifier: MIT
#include "recorder_log.h"
#include "wait.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <vurevevuvo/plugin.h>

namespace kit {

std::vector<Entry> readLog(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t eol = bytes.find('\n', at);
        if (eol == std::string::npos) break;  // an entry still being written
        Entry e;
        unsigned length = 0;
        char kind = 0;
        if (std::sscanf(bytes.c_str() + at, "%c %x %x %x %x %u", &kind, &e.request, &e.flags, &e.eventClass,
                        &e.source, &length) != 6)
            break;
        e.kind = kind;
        if (eol + 1 + length + 1 > bytes.size()) break;
        e.data = bytes.substr(eol + 1, length);
        entries.push_back(std::move(e));
        at = eol + 1 + length + 1;
    }
    return entries;
}

std::vector<Entry> waitForLog(const std::string& path,
                              const std::function<bool(const std::vector<Entry>&)>& done,
                              std::chrono::milliseconds limit) {
    std::vector<Entry> log;
    vrv::pollUntil(vrv::deadlineIn(limit), 5, [&] {
        log = readLog(path);
        return done(log);
    });
    return log;
}

bool isText(const Entry& e) {
    return e.kind == 'W' && e.flags == PE_SELECT_7 && e.eventClass == PE_TEXT_CLASS;
}

bool isMemoryState(const Entry& e) {
    return e.kind == 'W' && e.flags == PE_SELECT_3 && e.eventClass == PE_XML_CLASS;
}

bool isTargetedDocument(const Entry& e) { return e.kind == 'I' && e.request == PE_IOCTL_TARGETED; }

std::vector<std::string> coreMessages(const std::vector<Entry>& log) {
    std::vector<std::string> out;
    for (const Entry& e : log) {
        if ((isText(e) || isMemoryState(e)) && e.source == PE_CORE_ID) out.push_back(e.data);
    }
    return out;
}

std::string memoryStateText(bool throttling, long time) {
    return "<?xml ?><Kolt><Memory ID=\"-2147483648\" Throttling=\"" + std::string(throttling ? "1" : "0") +
           "\" Time=\"" + std::to_string(time) + "\" /></Kolt>";
}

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
