/* SPDX-License-Identifier: MIT */
// What an event record is and whom it matches: the kinds the router tells
// apart, and the class-matching rule.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstddef>
#include <cstdint>

namespace vrv {

// The selector bits in the order of the services masks they choose.
inline constexpr uint32_t kSelectorBits[PE_SERVICE_MASKS] = {PE_SELECT_1, PE_SELECT_2, PE_SELECT_3,
                                                             PE_SELECT_4, PE_SELECT_5, PE_SELECT_6,
                                                             PE_SELECT_7, PE_SELECT_8, PE_SELECT_9};

// True when, for at least one selector bit set in flags, the chosen mask
// holds every bit of the match word: PE_WRITE_MASK of the event's class for
// delivery by Write, PE_REQUEST_MASK of it for starting a request Read.
constexpr bool masksMatch(const uint32_t (&services)[PE_SERVICE_MASKS], uint32_t flags, uint32_t match) {
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) {
        if ((flags & kSelectorBits[k]) != 0 && (match & services[k]) == match) return true;
    }
    return false;
}

enum class EventKind { Release, Cancel, Request, Event };

// The kind of a record, by the first rule that applies: a release is the
// whole flags word PE_RELEASE; a cancel is sourceId 0 with the whole word
// PE_CANCEL; any other record with sourceId 0 is a request; the rest are
// events (a reply is an event with a cookie).
constexpr EventKind kindOf(uint32_t sourceId, uint32_t flags) {
    if (flags == PE_RELEASE) return EventKind::Release;
    if (sourceId == 0) return flags == PE_CANCEL ? EventKind::Cancel : EventKind::Request;
    return EventKind::Event;
}

// A video event must pass the video source admission.
constexpr bool isVideoEvent(uint32_t flags, uint32_t eventClass) {
    return (flags & PE_SELECT_1) != 0 && (eventClass & PE_VIDEO_CLASS) != 0;
}

// Bytes of a record that its kind needs: the words that tell the kind for
// every record, the class word too for requests and events, and the start
// mark too for video events.
constexpr size_t kKindBytes = offsetof(_PlugInEvent, eventClass);
constexpr size_t kClassBytes = offsetof(_PlugInEvent, eventClass) + sizeof(uint32_t);
constexpr size_t kVideoBytes = offsetof(_PlugInEvent, body) + PE_START_MARK_INDEX + 1;
constexpr size_t bytesNeeded(const _PlugInEvent& record) {
    switch (kindOf(record.sourceId, record.flags)) {
        case EventKind::Release:
        case EventKind::Cancel:
            return kKindBytes;
        case EventKind::Request:
            return kClassBytes;
        case EventKind::Event:
            return isVideoEvent(record.flags, record.eventClass) ? kVideoBytes : kClassBytes;
    }
    return sizeof(_PlugInEvent);
}

// Copies the sender's record into `record`: no more than its `size` bytes,
// and zeros for the rest. Returns the bytes copied.
size_t readRecord(const _PlugInEvent* event, _PlugInEvent& record);

// Writes `status` into a result record whose size has room for it.
void writeStatus(PlugInEventResult* result, int32_t status);

}  // namespace vrv
