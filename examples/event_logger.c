/* SPDX-License-Identifier: MIT */
/*
 * event_logger: prints every delivery the service makes to it.
 *
 * Read this one first. It shows:
 *   - the Load out-record of a plugin that wants to see every event: all nine
 *     services masks with every bit set, and acceptsWrite;
 *   - the ID PE_FIRST_PLUGIN_ID, which puts the plugin at the front of the
 *     plugin list, so it is opened first and sees each delivery first;
 *   - Write, which carries the whole event (its fields at the offsets of
 *     _PlugInEvent plus 8), and IOCTL requests 2 and 3, which carry only the
 *     event's data. The service's own documents arrive as IOCTL request 2
 *     (the status and settings documents) and by Write (memory-state
 *     documents on PE_SELECT_3, texts such as clock jumps on PE_SELECT_7);
 *   - that a delivery's data is valid only during the call: this plugin
 *     prints it and returns without setting keepData.
 *
 * Write and IOCTL requests 2 and 3 all come from the service's single event
 * handler thread, one at a time, so the counters below need no lock; they
 * are read again in Close, after that thread has ended.
 *
 * Setting (environment VRV_EVENT_LOGGER_MAX_TEXT or max_text in
 * event_logger.conf beside the .so): the longest text printed in full,
 * default 4096 characters.
 */
#include <stdio.h>
#include <string.h>

#include <vurevevuvo/plugin.h>

#include "support/example_support.h"

#define WHO "event_logger"

static struct {
    long max_text;
    unsigned long writes;
    unsigned long targeted; /* IOCTL request 2 */
    unsigned long control;  /* IOCTL request 3 */
} g;

/* "SELECT_1|SELECT_3|TARGETED" for a flags word; the two commands are values,
 * not bits, but a plugin never receives them: the service acts on them. */
static void describe_flags(uint32_t flags, char* out, size_t out_size) {
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {PE_SELECT_1, "SELECT_1"}, {PE_SELECT_2, "SELECT_2"}, {PE_SELECT_3, "SELECT_3"},
        {PE_SELECT_4, "SELECT_4"}, {PE_SELECT_5, "SELECT_5"}, {PE_SELECT_6, "SELECT_6"},
        {PE_SELECT_7, "SELECT_7"}, {PE_SELECT_8, "SELECT_8"}, {PE_SELECT_9, "SELECT_9"},
        {PE_TARGETED, "TARGETED"}, {PE_CONTROL, "CONTROL"},
    };
    size_t pos = 0;
    out[0] = '\0';
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if ((flags & names[i].bit) && pos < out_size) {
            pos += (size_t)snprintf(out + pos, out_size - pos, "%s%s", pos ? "|" : "", names[i].name);
        }
    }
    if (pos == 0) snprintf(out, out_size, "none");
}

/* What kind of event this is, from the rules every plugin can apply. */
static const char* kind_of(uint32_t flags, uint32_t eventClass, uint32_t replyCookie) {
    if ((flags & PE_SELECT_1) && (eventClass & PE_VIDEO_CLASS)) return "video";
    if (eventClass == PE_TEXT_CLASS) return "service text";
    if (eventClass == PE_XML_CLASS) return "service document";
    if (replyCookie != 0) return "reply";
    return "event";
}

EX_EXPORT int32_t Load(void* in_record, void* out_record) {
    (void)in_record; /* this plugin never sends, so it needs no eventCallback */
    PlugInLoadOut* out = out_record;
    out->id = PE_FIRST_PLUGIN_ID;
    for (int i = 0; i < PE_SERVICE_MASKS; ++i) out->services[i] = 0xFFFFFFFFu;
    out->acceptsWrite = 1;
    g.max_text = ex_setting(WHO, "max_text", 4096);
    ex_log(WHO, "Load: ID 0x%08X, every mask 0xFFFFFFFF, acceptsWrite", out->id);
    return 0;
}

EX_EXPORT int32_t Open(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    ex_log(WHO, "Open");
    return 0;
}

EX_EXPORT int32_t Write(void* in_record, void* out_record) {
    const PlugInWriteIn* in = in_record;
    (void)out_record; /* keepData stays 0: the data is not used after return */
    char flags[160];
    char data[8192];
    describe_flags(in->flags, flags, sizeof flags);
    ex_describe_data(in->data, in->length, (size_t)g.max_text, data, sizeof data);
    ++g.writes;
    const char* kind = kind_of(in->flags, in->eventClass, in->replyCookie);
    if (strcmp(kind, "video") == 0) {
        ex_log(WHO, "Write #%lu video from 0x%08X startMark %u flags %s class 0x%08X: %s", g.writes,
               in->sourceId, in->startMark, flags, in->eventClass, data);
    } else {
        ex_log(WHO, "Write #%lu %s from 0x%08X cookie 0x%X flags %s class 0x%08X length %u: %s", g.writes,
               kind, in->sourceId, in->replyCookie, flags, in->eventClass, in->length, data);
    }
    return 0;
}

EX_EXPORT int32_t IOCTL(void* in_record, void* out_record) {
    const PlugInIoctlIn* in = in_record;
    (void)out_record;
    char data[8192];
    switch (in->request) {
        case PE_IOCTL_START:
            ex_log(WHO, "IOCTL 1 (start thread)");
            break;
        case PE_IOCTL_TARGETED:
            ++g.targeted;
            ex_describe_data(in->block.data, in->block.length, (size_t)g.max_text, data, sizeof data);
            ex_log(WHO, "IOCTL 2 (targeted at another party) length %u: %s", in->block.length, data);
            break;
        case PE_IOCTL_CONTROL:
            ++g.control;
            ex_describe_data(in->block.data, in->block.length, (size_t)g.max_text, data, sizeof data);
            ex_log(WHO, "IOCTL 3 (control) length %u: %s", in->block.length, data);
            break;
        default:
            ex_log(WHO, "IOCTL %u (unknown request)", in->request);
            break;
    }
    return 0;
}

EX_EXPORT int32_t Close(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    ex_log(WHO, "Close: %lu deliveries: %lu Write, %lu IOCTL 2, %lu IOCTL 3",
           g.writes + g.targeted + g.control, g.writes, g.targeted, g.control);
    return 0;
}

EX_EXPORT int32_t Unload(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    ex_log(WHO, "Unload");
    return 0;
}
