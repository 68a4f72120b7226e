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

std::vector<Call> readLog(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<Call> entries;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t eol = bytes.find('\n', at);
        if (eol == std::string::npos) break;  // an entry still being written
        Call e;
        unsigned request = 0, length = 0;
        char kind = 0;
        if (std::sscanf(bytes.c_str() + at, "%c %x %x %x %x %u", &kind, &request, &e.flags, &e.eventClass,
                        &e.sourceId, &length) != 6)
            break;
        e.entry = kind == 'O'   ? "Open"
                  : kind == 'R' ? "Read"
                  : kind == 'W' ? "Write"
                  : kind == 'I' ? "IOCTL"
                                : "Command";
        if (kind == 'R')
            e.cookie = request;
        else
            e.request = request;
        if (eol + 1 + length + 1 > bytes.size()) break;
        e.bytes = bytes.substr(eol + 1, length);
        e.length = length;
        e.order = entries.size();
        entries.push_back(std::move(e));
        at = eol + 1 + length + 1;
    }
    return entries;
}

std::vector<Call> waitForLog(const std::string& path,
                             const std::function<bool(const std::vector<Call>&)>& done,
                             std::chrono::milliseconds limit) {
    std::vector<Call> log;
    vrv::pollUntil(vrv::deadlineIn(limit), 5, [&] {
        log = readLog(path);
        return done(log);
    });
    return log;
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
    for (const Call& e : log) {
        if ((isText(e) || isMemoryState(e)) && e.sourceId == PE_CORE_ID) out.push_back(e.bytes);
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
