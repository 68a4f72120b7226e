// SPDX-License-Identifier: MIT
#include "tagged_data.h"

#include "event_record.h"
#include "status_not_written.h"

namespace kit {

namespace {
// Fills and checks buffers whose body can be recomputed from their header, and builds and sends
// the events that carry them. fillTagged and readTagged both take each body byte from bodyByte,
// which mixes sender, sequence number and offset, so a reader needs no copy of what was sent. The
// two must keep the same formula and checksum.
uint8_t bodyByte(uint32_t sender, uint32_t seq, uint32_t i) {
    return static_cast<uint8_t>((sender * 131u) ^ (seq * 17u) ^ (i * 7u));
}
}  // namespace

void fillTagged(void* buffer, uint32_t length, uint32_t sender, uint32_t seq) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    BufferTag tag;
    std::memcpy(tag.magic, BUFFER_TAG_MAGIC, sizeof tag.magic);
    tag.sender = sender;
    tag.seq = seq;
    tag.length = length;
    tag.checksum = 0;
    for (uint32_t i = sizeof tag; i < length; ++i) {
        bytes[i] = bodyByte(sender, seq, i);
        // The factor makes the sum depend on order: bytes 1, 2 give 1 * 31 + 2 = 33, while 2, 1
        // give 63. It wraps at 32 bits, and a buffer with no body keeps 0.
        tag.checksum = tag.checksum * 31u + bytes[i];
    }
    // The tag goes in last, once the checksum is known. memcpy lets the buffer have any alignment.
    std::memcpy(bytes, &tag, sizeof tag);
}

bool readTagged(const void* data, uint32_t length, BufferTag& tag) {
    if (data == nullptr || length < sizeof tag) return false;
    // From here on tag is overwritten even if the result is false, so its fields count only after
    // true.
    std::memcpy(&tag, data, sizeof tag);
    if (std::memcmp(tag.magic, BUFFER_TAG_MAGIC, sizeof tag.magic) != 0 || tag.length != length) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (uint32_t i = sizeof tag; i < length; ++i) {
        if (bytes[i] != bodyByte(tag.sender, tag.seq, i)) return false;
        sum = sum * 31u + bytes[i];
    }
    return sum == tag.checksum;
}

bool looksTagged(const void* data, uint32_t length) {
    return data != nullptr && length >= sizeof(BufferTag) && std::memcmp(data, BUFFER_TAG_MAGIC, 8) == 0;
}

_PlugInEvent makeEvent(uint32_t sourceId, uint32_t flags, uint32_t eventClass, void* data, uint32_t length,
                       uint32_t cookie) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = sourceId;
    event.flags = flags;
    event.eventClass = eventClass;
    event.data = data;
    event.length = length;
    event.replyCookie = cookie;
    return event;
}

int32_t send(const _PlugInEvent& event) {
    // The status is preset so that a call which leaves the result untouched shows up as
    // STATUS_NOT_WRITTEN.
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    FlatPluginEvent(&event, &result);
    return result.status;
}

}  // namespace kit
