/*
 * vurevevuvo plugin boundary.
 *
 * This is the one header a plugin is built against. It declares every record
 * that crosses the boundary between the service and a plugin, the constants
 * that give those records meaning, the shape of the eight entry points a
 * plugin exports and the one function the service exports to plugins,
 * FlatPluginEvent. It is plain C (C11) and compiles unchanged as C++.
 *
 * Conventions that hold for every record below:
 *   - A record begins with two unsigned 32-bit words, `size` (the size of the
 *     whole record in bytes) and `version`. The service sets both, and every
 *     other word of the record, before each call; words not described are 0.
 *   - In-records are filled by the service, out-records by the plugin. Both
 *     belong to the service and are valid only during the call.
 *   - Integers are in the machine's native byte order.
 *   - On a 32-bit target (the recorder's ARM board) every size and offset is
 *     the one given in the comments. On a 64-bit host the records use natural
 *     alignment with the same field order (pointers are 8 bytes and every
 *     field sits at the next multiple of its own size); `size` is always the
 *     record's true size, sizeof(record).
 *
 * The life of a plugin, as seen from the plugin:
 *   Load  ->  IOCTL request 1 (only if startThread was set; on a thread of its
 *   own, nobody waits for it)  ->  Open  ->  while the service runs: the
 *   start-up Read (if acceptsRead), request Reads, Writes and IOCTL requests
 *   2 and 3, in any interleaving  ->  Close  ->  Unload  ->  the library is
 *   released. A plugin refused at Load gets no further call.
 *
 * Threads: Load, Open, Close and Unload run on the service's main thread, one
 * plugin at a time. Every Read and IOCTL request 1 runs on a call thread of
 * its own, so several Reads of one plugin may run at once. Write and IOCTL
 * requests 2 and 3 are made by the single event handler thread, one call at a
 * time. FlatPluginEvent may be called from any thread at any time from the
 * start of Load on, including from inside any entry point.
 */
#ifndef VUREVEVUVO_PLUGIN_H
#define VUREVEVUVO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Entry points                                                             */
/* ------------------------------------------------------------------------ */

/*
 * Every entry point takes the address of its in-record and of its out-record
 * and returns a signed 32-bit result. The exported symbol names are the
 * strings in the comments; only "Load" is required. An entry point that a
 * plugin does not export is simply never called.
 */
typedef int32_t (*PlugInEntryPoint)(void* in, void* out);

/* Index of each entry point, in the order in which the service looks them up.
 * The same index is recorded with each call made on a call thread. */
typedef enum PlugInEntry {
    PLUGIN_ENTRY_LOAD = 0,   /* "Load":   PlugInLoadIn / PlugInLoadOut; 0 accepts the load   */
    PLUGIN_ENTRY_UNLOAD = 1, /* "Unload": PlugInUnloadIn / PlugInUnloadOut; result ignored    */
    PLUGIN_ENTRY_OPEN = 2,   /* "Open":   PlugInOpenIn / PlugInOpenOut; result reported only  */
    PLUGIN_ENTRY_CLOSE = 3,  /* "Close":  PlugInCloseIn / PlugInCloseOut; result ignored      */
    PLUGIN_ENTRY_READ = 4,   /* "Read":   PlugInReadIn / PlugInReadOut; result ignored        */
    PLUGIN_ENTRY_WRITE = 5,  /* "Write":  PlugInWriteIn / PlugInWriteOut; keepData is read    */
    PLUGIN_ENTRY_SEEK = 6,   /* "Seek":   looked up and kept, never called                    */
    PLUGIN_ENTRY_IOCTL = 7,  /* "IOCTL":  PlugInIoctlIn / PlugInIoctlOut; keepData for 2, 3   */
    PLUGIN_ENTRY_COUNT = 8
} PlugInEntry;

/* ------------------------------------------------------------------------ */
/* Identities                                                               */
/* ------------------------------------------------------------------------ */

/* The service's own ID: the sourceId of every event the service builds, and
 * the holder under which the event handler thread holds a buffer while it
 * delivers it. No plugin should report it from Load. */
#define PE_CORE_ID 0x80000000u

/* The one plugin ID with a fixed place: the plugin that reports it is put in
 * front of every other plugin, so it is opened first and is the first to see
 * every delivery. */
#define PE_FIRST_PLUGIN_ID 0x60000u

/* ------------------------------------------------------------------------ */
/* The event record                                                         */
/* ------------------------------------------------------------------------ */

/* Size of the opaque event body, in bytes. */
#define PE_BODY_SIZE 152
/* Position of startMark inside body. */
#define PE_START_MARK_INDEX 18
/* The only startMark value that means "start of stream". */
#define PE_START_MARK 1

/*
 * `flags` of an event. Eleven bits are tested one by one; PE_RELEASE and
 * PE_CANCEL are commands only when they are the whole word.
 *
 * Selector bits: each chooses one of the nine `services` masks that the
 * plugin reported from Load (PE_SELECT_k chooses services[k-1]). An event
 * reaches a plugin by Write, or as a request Read, when at least one chosen
 * mask contains every bit of the event's match word (see eventClass below).
 * An event without selector bits matches no plugin.
 */
#define PE_SELECT_1 0x1u   /* services[0]; with PE_VIDEO_CLASS in eventClass: a video event */
#define PE_SELECT_2 0x2u   /* services[1] */
#define PE_SELECT_3 0x4u   /* services[2]; the service's memory-state documents use it */
#define PE_SELECT_4 0x8u   /* services[3] */
#define PE_SELECT_5 0x10u  /* services[4] */
#define PE_SELECT_6 0x20u  /* services[5], also called watchdogServices */
#define PE_SELECT_7 0x40u  /* services[6]; the service's text messages use it */
#define PE_SELECT_8 0x80u  /* services[7] */
#define PE_SELECT_9 0x400u /* services[8] */
/* All nine selector bits. */
#define PE_SELECT_ALL 0x4FFu

/* Delivered the usual way (Write, or IOCTL request 3 with PE_CONTROL) only to
 * the plugin whose ID equals sourceId; every other plugin gets IOCTL request
 * 2 with the event's data instead, whatever its masks. */
#define PE_TARGETED 0x100u
/* Command, when flags is exactly this value: holder sourceId gives back the
 * buffer `data` that it kept (keepData) from an earlier delivery. */
#define PE_RELEASE 0x200u
/* Every plugin (or only the target, with PE_TARGETED) gets the event as
 * IOCTL request 3 instead of Write, whatever its masks and acceptsWrite. */
#define PE_CONTROL 0x800u
/* Command, when flags is exactly this value and sourceId is 0: cancel the
 * request whose cookie is replyCookie. Its replies are refused from now on
 * (PE_NO_WAITER), until a new request with the same cookie is sent. */
#define PE_CANCEL 0x1000u

/* Bit of eventClass that, together with PE_SELECT_1 in flags, makes an event
 * a video event, which must pass the video source admission. */
#define PE_VIDEO_CLASS 0x01000000u
/* Class word of the service's text messages (clock jumps, throttling). */
#define PE_TEXT_CLASS 0x01000002u
/* Class word of the service's XML documents. */
#define PE_XML_CLASS 0x01000010u

/*
 * _PlugInEvent: everything that plugins tell each other, and everything the
 * service tells plugins, travels as one such record. Fill one (on the stack
 * is fine), pass its address to FlatPluginEvent with a PlugInEventResult,
 * and read the outcome from the result's status. The service reads the
 * record and `length` bytes at `data` only during that call and copies what
 * it keeps: both may be reused or freed as soon as the call returns.
 *
 * What to set for each kind of record:
 *   ordinary event: sourceId = own ID (or a source ID the plugins agree on),
 *                   replyCookie = 0, flags = selector bits, optionally with
 *                   PE_TARGETED or PE_CONTROL; data optional.
 *   request:        sourceId = 0, replyCookie = a cookie of the sender's
 *                   choosing (0 if no replies are wanted), flags = selector
 *                   bits; data optional. Every matching plugin with
 *                   acceptsRead gets a Read on a thread of its own.
 *   reply:          as an ordinary event, with replyCookie = the cookie the
 *                   Read found in its PlugInReadIn; sent from that Read's own
 *                   thread while it runs.
 *   cancel:         sourceId = 0, replyCookie = the request's cookie,
 *                   flags = PE_CANCEL exactly.
 *   release:        sourceId = own ID, flags = PE_RELEASE exactly,
 *                   data = the buffer received with keepData set.
 *
 * Offsets on 32-bit (64-bit): size 0 (0), version 4 (4), length 8 (8),
 * data 12 (16), sourceId 16 (24), replyCookie 20 (28), flags 24 (32),
 * eventClass 28 (36), body 32 (40), startMark 50 (58); 184 (192) bytes.
 */
typedef struct _PlugInEvent {
    uint32_t size;    /* sizeof(_PlugInEvent); the service reads no more than
                         this many bytes of the record (see PE_BAD_RECORD) */
    uint32_t version; /* 1; not checked by the service */
    uint32_t length;  /* number of bytes at data; an event with data null or
                         length 0 carries no data at all */
    void* data;       /* the event's data, or null */
    uint32_t sourceId;    /* 0: a request (or cancel). Otherwise the party the
                             event concerns: the sender, a video source, the
                             target of PE_TARGETED, or the releasing holder */
    uint32_t replyCookie; /* 0, or the cookie of a request: set by its sender,
                             carried by each reply and by a cancel */
    uint32_t flags;       /* PE_SELECT_*, PE_TARGETED, PE_CONTROL, or one of
                             the commands PE_RELEASE, PE_CANCEL */
    uint32_t eventClass;  /* class word matched against the plugins' services
                             masks. The low three bytes are compared as they
                             are; the top byte is moved one bit: for delivery
                             by Write the match word is
                               (c & 0x00FFFFFF) | ((c & 0xFF000000) << 1)
                             (bit 31 is lost), for starting a request Read it is
                               (c & 0x00FFFFFF) | ((c & 0xFF000000) >> 1).
                             Example: 0x01000002 gives 0x02000002 for Write and
                             0x00800002 for a request. A match word of 0 matches
                             every mask an event selects. */
    union {
        uint8_t body[PE_BODY_SIZE]; /* event content, opaque to the service and
                                       delivered unchanged */
        struct {
            uint8_t bodyHead[PE_START_MARK_INDEX];
            uint8_t startMark; /* video events only: PE_START_MARK (1) marks an
                                  event from which a source may (re)start */
        };
    };
} _PlugInEvent;
typedef _PlugInEvent PlugInEvent;

/*
 * Outcome of FlatPluginEvent, written into PlugInEventResult.status.
 * Any value other than PE_OK means that nothing was taken: no copy of the
 * data was kept and nothing will be delivered.
 */
#define PE_OK 0            /* taken: released, cancelled, request started or queued */
#define PE_NO_MEMORY (-1)  /* the service could not copy the event's data */
#define PE_NO_WAITER 1     /* reply refused: its cookie is cancelled, or the sending
                              thread is not a running request Read with a cookie.
                              A Read that gets it should stop replying. */
#define PE_NOT_ADMITTED 3  /* video event of a source that has not sent a start
                              mark (or was removed): send one with startMark 1 */
#define PE_FRAME_LIMIT 4   /* video source sent more than 766 events since its
                              last start mark; it was removed: send a start mark */
#define PE_THROTTLED 5     /* the service's memory is low and video is throttled;
                              the source was removed: send a start mark later */
#define PE_STOPPING 6      /* the service is stopping (or has stopped): the event
                              was refused and will never be delivered */
#define PE_BAD_RECORD 7    /* the record's size is too small for the fields its
                              kind needs (sourceId, replyCookie and flags for
                              every record; eventClass too for requests and
                              events; startMark too for video events). The
                              service reads no more than `size` bytes of a
                              record: a shorter record from an older layout is
                              taken with the missing bytes read as zero */
#define PE_NOT_HOLDER 8    /* release refused: its sourceId is the service's own
                              ID, or no loaded plugin has it. A plugin releases
                              only under its own ID; within one process the
                              service cannot tell a plugin that gives another
                              plugin's real ID, so a plugin must never do so */

/* Number of video events a source may send after its start-marked event
 * before it must send a start mark again. */
#define PE_FRAMES_PER_START 766

/* Second argument of FlatPluginEvent. 12 bytes on every target. */
typedef struct PlugInEventResult {
    uint32_t size;    /* 12, set by the caller; the status is written only
                         into a result whose size has room for it */
    uint32_t version; /* 1, set by the caller */
    int32_t status;   /* written by the service: PE_OK or another PE_ status */
} PlugInEventResult;

/* The service's event entry. Plugins get its address in PlugInLoadIn; the
 * executable also exports it by this name. It always returns 0: the outcome is
 * in result->status. A null event is ignored; with a null result the outcome
 * is simply not written. */
typedef int32_t (*PlugInEventCallback)(const _PlugInEvent* event, PlugInEventResult* result);
int32_t FlatPluginEvent(const _PlugInEvent* event, PlugInEventResult* result);

/* ------------------------------------------------------------------------ */
/* Load                                                                     */
/* ------------------------------------------------------------------------ */

#define PE_LOAD_IN_VERSION 3

/* In-record of "Load". 16 bytes on 32-bit (24 on 64-bit). */
typedef struct PlugInLoadIn {
    uint32_t size;                     /* sizeof(PlugInLoadIn) */
    uint32_t version;                  /* PE_LOAD_IN_VERSION (3) */
    void* core;                        /* the service; opaque, never needed back */
    PlugInEventCallback eventCallback; /* the address of FlatPluginEvent */
} PlugInLoadIn;

/* Number of services masks. */
#define PE_SERVICE_MASKS 9

/*
 * Out-record of "Load", 64 bytes on every target. The service zeroes it and
 * sets size and version; the plugin fills in the rest and the service keeps
 * the whole record for the plugin's life. Load accepts the plugin only when
 * it returns 0 and leaves `error` at 0.
 */
typedef struct PlugInLoadOut {
    uint32_t size;    /* 64 */
    uint32_t version; /* 1 */
    uint32_t id;      /* the plugin's ID: unique among the loaded plugins (a
                         second plugin with the same ID is refused); the ID
                         PE_FIRST_PLUGIN_ID puts the plugin first */
    union {
        /* Event-class masks, one per selector bit, in the order of PE_SELECT_1
         * to PE_SELECT_9 (offset 12). All zero: no Write and no request Read
         * ever reaches the plugin; IOCTL requests 2 and 3 still do. */
        uint32_t services[PE_SERVICE_MASKS];
        struct {
            uint32_t servicesHead[5];
            /* services[5] (offset 32), chosen by PE_SELECT_6. Also the close
             * order: plugins are closed and unloaded from the highest
             * watchdogServices to the lowest. */
            uint32_t watchdogServices;
            uint32_t servicesTail[3];
        };
    };
    uint32_t reserved1;   /* offset 48; not read by the service */
    uint8_t startThread;  /* offset 52; nonzero: the service makes IOCTL request
                             1 right after Load, on a thread of its own */
    uint8_t reserved2;    /* offset 53; not read by the service */
    uint8_t acceptsRead;  /* offset 54; nonzero: the plugin takes the start-up
                             Read and request Reads */
    uint8_t acceptsWrite; /* offset 55; nonzero: the plugin takes Writes for the
                             events its services masks select */
    uint32_t reserved3;   /* offset 56; not read by the service */
    int32_t error;        /* offset 60; nonzero refuses the load even when Load
                             returned 0 */
} PlugInLoadOut;

/* ------------------------------------------------------------------------ */
/* Unload, Open, Close                                                      */
/* ------------------------------------------------------------------------ */

/* "Unload": called once when the service stops, after every plugin's Close,
 * in close order. Result ignored. After it the library is released. */
typedef struct PlugInUnloadIn {
    uint32_t size;    /* 8 */
    uint32_t version; /* 1 */
} PlugInUnloadIn;
typedef struct PlugInUnloadOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t zero;    /* 0; not read by the service */
} PlugInUnloadOut;

/* "Open": called once after every plugin has been loaded, in plugin-list
 * order. The result is reported in the status document as OpenCode; the
 * plugin stays in service whatever it returns. */
typedef struct PlugInOpenIn {
    uint32_t size;    /* 20 */
    uint32_t version; /* 1 */
    uint32_t zero[3]; /* 0 */
} PlugInOpenIn;
typedef struct PlugInOpenOut {
    uint32_t size;      /* 16 */
    uint32_t version;   /* 1 */
    uint32_t result[2]; /* 0 on entry; not read by the service */
} PlugInOpenOut;

/* "Close": called once when the service stops, in close order (descending
 * watchdogServices), before any plugin is unloaded. A plugin should end its
 * own threads and any Read it is still running here. Result ignored. */
typedef struct PlugInCloseIn {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t zero;    /* 0 */
} PlugInCloseIn;
typedef struct PlugInCloseOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t zero;    /* 0; not read by the service */
} PlugInCloseOut;

/* ------------------------------------------------------------------------ */
/* Read                                                                     */
/* ------------------------------------------------------------------------ */

/*
 * "Read": always on a call thread of its own. Two kinds: the start-up Read,
 * made once when the service has started (replyCookie 0, no data), and a
 * request Read, made for every request whose class matches the plugin.
 * A request Read with a nonzero replyCookie may answer with reply events
 * from this same thread while it runs: a reply without data is taken at
 * once, a reply with data waits inside FlatPluginEvent until the previous
 * reply's data has been released by everyone who received it. A reply that
 * gets PE_NO_WAITER was cancelled: stop replying and return.
 * 28 bytes on 32-bit (40 on 64-bit).
 */
typedef struct PlugInReadIn {
    uint32_t size;        /* sizeof(PlugInReadIn) */
    uint32_t version;     /* 1 */
    uint32_t zero;        /* 0 */
    uint8_t threaded;     /* offset 12; 1: the call runs on a call thread */
    uint32_t length;      /* offset 16; number of bytes at data */
    void* data;           /* offset 20 (24); the request's data: a private copy,
                             valid until Read returns; null when there is none */
    uint32_t replyCookie; /* offset 24 (32); the request's cookie; 0 for the
                             start-up Read and for requests that want no reply */
} PlugInReadIn;
typedef struct PlugInReadOut {
    uint32_t size;    /* 20 */
    uint32_t version; /* 1 */
    uint32_t zero[3]; /* 0; not read by the service */
} PlugInReadOut;

/* ------------------------------------------------------------------------ */
/* Write                                                                    */
/* ------------------------------------------------------------------------ */

/*
 * "Write": delivers an event whose class one of the plugin's selected masks
 * takes (the plugin must have acceptsWrite), on the event handler thread.
 * Every field from `length` on is the event record's, unchanged: a field at
 * offset n of _PlugInEvent is at n + 8 here. `data` is the service's copy of
 * the event's data, the same buffer for every receiver of the event; it is
 * valid during the call, or until released if keepData is set.
 * 192 bytes on 32-bit (200 on 64-bit).
 */
typedef struct PlugInWriteIn {
    uint32_t size;     /* sizeof(PlugInWriteIn) */
    uint32_t version;  /* 1 */
    uint32_t zero;     /* 0 */
    uint8_t threaded;  /* offset 12; 0: made by the event handler thread */
    /* bytes 8 onwards of the event record, at offset 16 */
    uint32_t length;      /* offset 16 */
    void* data;           /* offset 20 (24) */
    uint32_t sourceId;    /* offset 24 (32) */
    uint32_t replyCookie; /* offset 28 (36) */
    uint32_t flags;       /* offset 32 (40) */
    uint32_t eventClass;  /* offset 36 (44) */
    union {
        uint8_t body[PE_BODY_SIZE]; /* offset 40 (48) */
        struct {
            uint8_t bodyHead[PE_START_MARK_INDEX];
            uint8_t startMark; /* offset 58 (66) */
        };
    };
} PlugInWriteIn;

/*
 * Out-record of Write, 24 bytes. Set keepData nonzero to keep the buffer
 * `data` after returning (to read it on another thread, say); it then stays
 * allocated until the plugin sends a PE_RELEASE event for it. The buffer is
 * freed when its last holder lets go.
 */
typedef struct PlugInWriteOut {
    uint32_t size;     /* 24 */
    uint32_t version;  /* 1 */
    uint32_t zero[3];  /* 0; not read by the service */
    uint32_t keepData; /* offset 20; 0 on entry */
} PlugInWriteOut;

/* ------------------------------------------------------------------------ */
/* IOCTL                                                                    */
/* ------------------------------------------------------------------------ */

/* IOCTL request codes. */
#define PE_IOCTL_START 1    /* right after Load, if startThread was set, on a
                               thread of its own; no data; nobody waits for it:
                               a plugin may run its own loop in it until Close */
#define PE_IOCTL_TARGETED 2 /* on the event handler thread: an event targeted
                               at another plugin (PE_TARGETED); the service's
                               status and settings documents come this way */
#define PE_IOCTL_CONTROL 3  /* on the event handler thread: a PE_CONTROL event */

/* A size-prefixed block of data. Its size is 8 when it carries no data
 * (request 1) and sizeof(PlugInDataBlock) otherwise: 16 on 32-bit, 24 on
 * 64-bit. */
typedef struct PlugInDataBlock {
    uint32_t size;    /* 8 or sizeof(PlugInDataBlock) */
    uint32_t version; /* 1 */
    uint32_t length;  /* number of bytes at data; 0 for request 1 */
    void* data;       /* the event's data buffer (shared, as for Write); null
                         for request 1 */
} PlugInDataBlock;

/* In-record of "IOCTL". 28 bytes on 32-bit (40 on 64-bit): request at 8, the
 * block at 12 (16): its size 12 (16), version 16 (20), length 20 (24),
 * data 24 (32). */
typedef struct PlugInIoctlIn {
    uint32_t size;         /* sizeof(PlugInIoctlIn) */
    uint32_t version;      /* 1 */
    uint32_t request;      /* PE_IOCTL_START, PE_IOCTL_TARGETED or PE_IOCTL_CONTROL */
    PlugInDataBlock block; /* the event's data for requests 2 and 3 */
} PlugInIoctlIn;

/* The header of a block that carries no data. */
typedef struct PlugInBlockHeader {
    uint32_t size;    /* 8 */
    uint32_t version; /* 1 */
} PlugInBlockHeader;

/* Out-record of "IOCTL", 28 bytes on every target. For requests 2 and 3,
 * keepData means what it means in PlugInWriteOut. */
typedef struct PlugInIoctlOut {
    uint32_t size;           /* 28 */
    uint32_t version;        /* 1 */
    uint32_t request;        /* the in-record's request code */
    uint32_t zero;           /* 0; not read by the service */
    uint32_t keepData;       /* offset 16; 0 on entry */
    PlugInBlockHeader block; /* offset 20: size 8, version 1 */
} PlugInIoctlOut;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VUREVEVUVO_PLUGIN_H */
