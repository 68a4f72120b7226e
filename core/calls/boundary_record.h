// Every record that crosses the plugin boundary begins with its size and a
// version, and every word the service does not set is zero. This is the one
// place where the service forms such a record.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vrv {

// Zeroes `record` and sets its size (sizeof) and version.
template <typename Record>
void initRecord(Record& record, uint32_t version = 1) {
    static_assert(std::is_trivially_copyable_v<Record>, "a boundary record is plain data");
    std::memset(&record, 0, sizeof record);
    record.size = sizeof record;
    record.version = version;
}

// A fresh record of the given type, as initRecord leaves it.
template <typename Record>
Record boundaryRecord(uint32_t version = 1) {
    Record record;
    initRecord(record, version);
    return record;
}

}  // namespace vrv
