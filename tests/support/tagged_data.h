/* SPDX-License-Identifier: MIT */
// Event data that says who sent it and in which order, and whether it
// arrived unchanged: a BufferTag header followed by bytes derived from it.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstdint>
#include <cstring>

#include "fault_hooks.h"

namespace kit {

// Fills buffer[0, length) with a tag for (sender, seq) and a body derived
// from it. length must be at least sizeof(BufferTag).
void fillTagged(void* buffer, uint32_t length, uint32_t sender, uint32_t seq);

// Reads the tag of a delivered buffer; false when the bytes are not a whole,
// unchanged tagged buffer of that length.
bool readTagged(const void* data, uint32_t length, BufferTag& tag);

// True when the bytes begin with a tag, whole or damaged; the core's own
// documents never do.
bool looksTagged(const void* data, uint32_t length);

// A record of the given kind with every other byte zero.
_PlugInEvent makeEvent(uint32_t sourceId, uint32_t flags, uint32_t eventClass, void* data = nullptr,
                       uint32_t length = 0, uint32_t cookie = 0);

// Sends through FlatPluginEvent and returns the status.
int32_t send(const _PlugInEvent& event);

}  // namespace kit
