/* SPDX-License-Identifier: MIT */
// The records a call thread carries: a 12-byte header naming the entry point
// called, followed by the entry point's in-record or out-record. The plugin
// is handed the address of the record, never the header. Only Read and IOCTL
// request 1 run on call threads.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstdint>

struct CallEnvelope {
    uint32_t size;     // sizeof(CallEnvelope): 204 on 32-bit
    uint32_t version;  // 1
    uint32_t entry;    // PlugInEntry index: PLUGIN_ENTRY_READ or PLUGIN_ENTRY_IOCTL
    union {
        PlugInReadIn read;
        PlugInWriteIn write;  // never sent on a call thread; keeps the envelope's size
        PlugInIoctlIn ioctl;
    } record;
};

struct ResultEnvelope {
    uint32_t size;     // sizeof(ResultEnvelope): 76 on 32-bit
    uint32_t version;  // 1
    uint32_t entry;    // the same index as the call envelope's
    union {
        PlugInReadOut read;
        PlugInWriteOut write;
        PlugInIoctlOut ioctl;
        PlugInLoadOut load;  // the largest out-record sets the size
    } record;
};

// A Read with its records set: threaded, the request's data and cookie (none
// for the start-up Read).
struct ReadCall {
    CallEnvelope call;
    ResultEnvelope result;
};
ReadCall makeReadCall(uint32_t length, void* data, uint32_t replyCookie);

// IOCTL request 1 with its records set.
struct IoctlStartCall {
    CallEnvelope call;
    ResultEnvelope result;
};
IoctlStartCall makeIoctlStartCall();
