/* SPDX-License-Identifier: MIT */
/*
 * A plugin written in C against the boundary header alone. Including the
 * layout table makes the C compiler agree with every size and offset the C++
 * side checks. Its entry points echo what they were given back through the
 * service's event callback, so that a test can see the records as C sees
 * them.
 */
#include "record_layout.h"

#include <string.h>

#define C_PLUGIN_ID 0x7001u

static PlugInEventCallback s_send;

static const char k_hello[] = "from C";

int32_t Load(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

int32_t Load(void* inRecord, void* outRecord) {
    const PlugInLoadIn* in = (const PlugInLoadIn*)inRecord;
    PlugInLoadOut* out = (PlugInLoadOut*)outRecord;
    if (in->size != sizeof(PlugInLoadIn) || in->version != PE_LOAD_IN_VERSION || in->eventCallback == NULL) {
        out->error = -(int32_t)in->size;
        return 1;
    }
    s_send = in->eventCallback;

    out->id = C_PLUGIN_ID;
    for (uint32_t i = 0; i < PE_SERVICE_MASKS; ++i) out->services[i] = 0x10u + i;
    out->watchdogServices = 0xD06u; /* the same word as services[5] */
    out->startThread = 1;
    out->acceptsRead = 0;
    out->acceptsWrite = 1;

    _PlugInEvent event;
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = (uint32_t)(sizeof k_hello - 1);
    event.data = (void*)k_hello;
    event.sourceId = C_PLUGIN_ID;
    event.replyCookie = 0x77u;
    event.flags = PE_SELECT_2 | PE_TARGETED;
    event.eventClass = PE_TEXT_CLASS;
    for (uint32_t i = 0; i < PE_BODY_SIZE; ++i) event.body[i] = (uint8_t)(i ^ 0x5Au);
    event.startMark = PE_START_MARK;

    PlugInEventResult result = {sizeof result, 1, 0x1234};
    int32_t rc = s_send(&event, &result);
    /* A plugin may give the reserved words a meaning of its own: here, what
     * the callback reported. */
    out->reserved1 = (uint32_t)result.status;
    out->reserved3 = (uint32_t)rc;
    return 0;
}

/* Sends the Write's event fields back as an event of its own. */
int32_t Write(void* inRecord, void* outRecord) {
    const PlugInWriteIn* in = (const PlugInWriteIn*)inRecord;
    PlugInWriteOut* out = (PlugInWriteOut*)outRecord;
    _PlugInEvent event;
    memset(&event, 0, sizeof event);
    event.size = in->size;
    event.version = in->threaded;
    event.length = in->length;
    event.data = in->data;
    event.sourceId = in->sourceId;
    event.replyCookie = in->replyCookie;
    event.flags = in->flags;
    event.eventClass = in->eventClass;
    memcpy(event.body, in->body, PE_BODY_SIZE);
    PlugInEventResult result = {sizeof result, 1, 0};
    s_send(&event, &result);
    out->keepData = in->startMark == PE_START_MARK;
    return 0;
}

/* Sends the request code and the block back as an event's fields. */
int32_t IOCTL(void* inRecord, void* outRecord) {
    const PlugInIoctlIn* in = (const PlugInIoctlIn*)inRecord;
    PlugInIoctlOut* out = (PlugInIoctlOut*)outRecord;
    _PlugInEvent event;
    memset(&event, 0, sizeof event);
    event.size = in->size;
    event.version = in->block.version;
    event.length = in->block.length;
    event.data = in->block.data;
    event.sourceId = in->block.size;
    event.flags = in->request;
    event.eventClass = out->block.size;
    PlugInEventResult result = {sizeof result, 1, 0};
    s_send(&event, &result);
    out->keepData = in->request != PE_IOCTL_START;
    return (int32_t)in->request;
}
