/* SPDX-License-Identifier: MIT */
/*
 * Compile-time check of every size and offset of the boundary records.
 *
 * Included by a C++ test and by a C plugin, so that both compilers are held to
 * the same table. On a 32-bit target every figure is the one the recorder's
 * plugins are built for; on a 64-bit host it is the natural-alignment layout
 * that plugin authors on such hosts rely on. VRV_AT(a, b) picks a on 32-bit
 * pointers and b on 64-bit ones.
 */
#ifndef VRV_TESTS_RECORD_LAYOUT_H
#define VRV_TESTS_RECORD_LAYOUT_H

#include <vurevevuvo/plugin.h>

#include <stddef.h>

#ifdef __cplusplus
/* Turns a table of sizes, offsets and field widths into compile-time assertions, so a record that
   moves stops the build before anything runs. The macros give C and C++ one spelling and choose
   the figure for the target's pointer width. The entries then go record by record, and the Write
   record is also checked against the event record it extends. */
#define VRV_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
/* C11 spells the assertion this way; static_assert as a plain keyword comes to C only with C23. */
#define VRV_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* An ordinary constant expression, because the preprocessor cannot evaluate sizeof in an #if. */
#define VRV_AT(p32, p64) (sizeof(void*) == 4 ? (p32) : (p64))
#define VRV_SIZE(type, p32, p64) VRV_LAYOUT_ASSERT(sizeof(type) == VRV_AT(p32, p64), "sizeof " #type)
#define VRV_OFFSET(type, field, p32, p64) \
    VRV_LAYOUT_ASSERT(offsetof(type, field) == VRV_AT(p32, p64), "offset of " #type "." #field)
/* The null pointer is never followed: sizeof does not evaluate its operand, it only needs the
   field's type. */
#define VRV_WIDTH(type, field, bytes) \
    VRV_LAYOUT_ASSERT(sizeof(((type*)0)->field) == (bytes), "width of " #type "." #field)

/* VRV_AT takes any width other than 4 for 64-bit, so another width would be held to the wrong
   column. */
VRV_LAYOUT_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "only 32-bit and 64-bit pointers are laid out");
VRV_LAYOUT_ASSERT(sizeof(void (*)(void)) == sizeof(void*), "function pointers are as wide as data pointers");

/* _PlugInEvent */
VRV_SIZE(_PlugInEvent, 184, 192);
VRV_OFFSET(_PlugInEvent, size, 0, 0);
VRV_OFFSET(_PlugInEvent, version, 4, 4);
VRV_OFFSET(_PlugInEvent, length, 8, 8);
/* Three 4-byte words end at 12. A 64-bit pointer must start on a multiple of 8, so 4 bytes of
   padding push it to 16. */
VRV_OFFSET(_PlugInEvent, data, 12, 16);
/* From here on the 64-bit offsets are 8 higher: 4 for the padding and 4 for the wider pointer. */
VRV_OFFSET(_PlugInEvent, sourceId, 16, 24);
VRV_OFFSET(_PlugInEvent, replyCookie, 20, 28);
VRV_OFFSET(_PlugInEvent, flags, 24, 32);
VRV_OFFSET(_PlugInEvent, eventClass, 28, 36);
VRV_OFFSET(_PlugInEvent, body, 32, 40);
/* Lies inside body, not after it: 32 + 18 = 50 and 40 + 18 = 58, so writing either name changes
   the other. */
VRV_OFFSET(_PlugInEvent, startMark, 50, 58);
/* Body runs to the end of the record: 32 + 152 = 184, and 40 + 152 = 192. */
VRV_WIDTH(_PlugInEvent, body, 152);
VRV_WIDTH(_PlugInEvent, startMark, 1);
VRV_WIDTH(_PlugInEvent, data, sizeof(void*));
VRV_LAYOUT_ASSERT(sizeof(PlugInEvent) == sizeof(_PlugInEvent), "PlugInEvent is _PlugInEvent");

/* PlugInEventResult */
VRV_SIZE(PlugInEventResult, 12, 12);
VRV_OFFSET(PlugInEventResult, size, 0, 0);
VRV_OFFSET(PlugInEventResult, version, 4, 4);
VRV_OFFSET(PlugInEventResult, status, 8, 8);

/* PlugInLoadIn */
VRV_SIZE(PlugInLoadIn, 16, 24);
VRV_OFFSET(PlugInLoadIn, size, 0, 0);
VRV_OFFSET(PlugInLoadIn, version, 4, 4);
VRV_OFFSET(PlugInLoadIn, core, 8, 8);
/* Follows the core field directly: 8 + 4 = 12, or 8 + 8 = 16, with no padding in either case. */
VRV_OFFSET(PlugInLoadIn, eventCallback, 12, 16);

/* PlugInLoadOut: no pointers, the same on every target */
VRV_SIZE(PlugInLoadOut, 64, 64);
VRV_OFFSET(PlugInLoadOut, size, 0, 0);
VRV_OFFSET(PlugInLoadOut, version, 4, 4);
VRV_OFFSET(PlugInLoadOut, id, 8, 8);
VRV_OFFSET(PlugInLoadOut, services, 12, 12);
VRV_WIDTH(PlugInLoadOut, services, 36);
/* The same word as services[5]: 12 + 5 * 4 = 32. */
VRV_OFFSET(PlugInLoadOut, watchdogServices, 32, 32);
VRV_OFFSET(PlugInLoadOut, reserved1, 48, 48);
/* Four single-byte fields fill 52 to 55, so the next word starts at 56 without padding. Widening
   one of them would move its neighbours. */
VRV_OFFSET(PlugInLoadOut, startThread, 52, 52);
VRV_OFFSET(PlugInLoadOut, reserved2, 53, 53);
VRV_OFFSET(PlugInLoadOut, acceptsRead, 54, 54);
VRV_OFFSET(PlugInLoadOut, acceptsWrite, 55, 55);
VRV_OFFSET(PlugInLoadOut, reserved3, 56, 56);
VRV_OFFSET(PlugInLoadOut, error, 60, 60);
VRV_WIDTH(PlugInLoadOut, startThread, 1);
VRV_WIDTH(PlugInLoadOut, acceptsRead, 1);
VRV_WIDTH(PlugInLoadOut, acceptsWrite, 1);

/* Unload, Open, Close */
VRV_SIZE(PlugInUnloadIn, 8, 8);
VRV_SIZE(PlugInUnloadOut, 12, 12);
VRV_OFFSET(PlugInUnloadOut, zero, 8, 8);
VRV_SIZE(PlugInOpenIn, 20, 20);
VRV_OFFSET(PlugInOpenIn, zero, 8, 8);
VRV_SIZE(PlugInOpenOut, 16, 16);
VRV_OFFSET(PlugInOpenOut, result, 8, 8);
VRV_SIZE(PlugInCloseIn, 12, 12);
VRV_OFFSET(PlugInCloseIn, zero, 8, 8);
VRV_SIZE(PlugInCloseOut, 12, 12);
VRV_OFFSET(PlugInCloseOut, zero, 8, 8);

/* PlugInReadIn, PlugInReadOut */
VRV_SIZE(PlugInReadIn, 28, 40);
VRV_OFFSET(PlugInReadIn, size, 0, 0);
VRV_OFFSET(PlugInReadIn, version, 4, 4);
VRV_OFFSET(PlugInReadIn, zero, 8, 8);
VRV_OFFSET(PlugInReadIn, threaded, 12, 12);
/* The one-byte field before it ends at 13, and the word is aligned up to 16. */
VRV_OFFSET(PlugInReadIn, length, 16, 16);
VRV_OFFSET(PlugInReadIn, data, 20, 24);
/* On 64-bit this ends at 36, and the record is padded to 40 so that its pointer stays aligned in
   an array. */
VRV_OFFSET(PlugInReadIn, replyCookie, 24, 32);
VRV_WIDTH(PlugInReadIn, threaded, 1);
VRV_SIZE(PlugInReadOut, 20, 20);
VRV_OFFSET(PlugInReadOut, zero, 8, 8);

/* PlugInWriteIn: the event record from its byte 8 on, shifted by 8 */
VRV_SIZE(PlugInWriteIn, 192, 200);
VRV_OFFSET(PlugInWriteIn, size, 0, 0);
VRV_OFFSET(PlugInWriteIn, version, 4, 4);
VRV_OFFSET(PlugInWriteIn, zero, 8, 8);
VRV_OFFSET(PlugInWriteIn, threaded, 12, 12);
VRV_OFFSET(PlugInWriteIn, length, 16, 16);
VRV_OFFSET(PlugInWriteIn, data, 20, 24);
VRV_OFFSET(PlugInWriteIn, sourceId, 24, 32);
VRV_OFFSET(PlugInWriteIn, replyCookie, 28, 36);
VRV_OFFSET(PlugInWriteIn, flags, 32, 40);
VRV_OFFSET(PlugInWriteIn, eventClass, 36, 44);
VRV_OFFSET(PlugInWriteIn, body, 40, 48);
/* Shares byte 18 of body, as in the event: 40 + 18 = 58 and 48 + 18 = 66. */
VRV_OFFSET(PlugInWriteIn, startMark, 58, 66);
VRV_WIDTH(PlugInWriteIn, body, 152);
/* A shift of 8 preserves pointer alignment, so one distance holds for both widths: data moves from
   12 to 20, or from 16 to 24. */
#define VRV_SHIFTED(field)                                                                 \
    VRV_LAYOUT_ASSERT(offsetof(PlugInWriteIn, field) == offsetof(_PlugInEvent, field) + 8, \
                      "PlugInWriteIn." #field " is the event's field moved by 8")
VRV_SHIFTED(length);
VRV_SHIFTED(data);
VRV_SHIFTED(sourceId);
VRV_SHIFTED(replyCookie);
VRV_SHIFTED(flags);
VRV_SHIFTED(eventClass);
VRV_SHIFTED(body);
VRV_SHIFTED(startMark);
/* With equal shifts and equal ends, the event's bytes from 8 onwards match this record's from 16
   onwards. */
VRV_LAYOUT_ASSERT(sizeof(PlugInWriteIn) == sizeof(_PlugInEvent) + 8,
                  "PlugInWriteIn ends where the event ends");
#undef VRV_SHIFTED

/* PlugInWriteOut */
VRV_SIZE(PlugInWriteOut, 24, 24);
VRV_OFFSET(PlugInWriteOut, zero, 8, 8);
VRV_OFFSET(PlugInWriteOut, keepData, 20, 20);

/* PlugInDataBlock, PlugInIoctlIn */
VRV_SIZE(PlugInDataBlock, 16, 24);
VRV_OFFSET(PlugInDataBlock, size, 0, 0);
VRV_OFFSET(PlugInDataBlock, version, 4, 4);
VRV_OFFSET(PlugInDataBlock, length, 8, 8);
VRV_OFFSET(PlugInDataBlock, data, 12, 16);
VRV_SIZE(PlugInIoctlIn, 28, 40);
VRV_OFFSET(PlugInIoctlIn, size, 0, 0);
VRV_OFFSET(PlugInIoctlIn, version, 4, 4);
VRV_OFFSET(PlugInIoctlIn, request, 8, 8);
/* The block holds a pointer, so on 64-bit the whole block is aligned to 8 and 4 bytes of padding
   follow request. */
VRV_OFFSET(PlugInIoctlIn, block, 12, 16);
VRV_OFFSET(PlugInIoctlIn, block.size, 12, 16);
VRV_OFFSET(PlugInIoctlIn, block.version, 16, 20);
VRV_OFFSET(PlugInIoctlIn, block.length, 20, 24);
/* The block's own offset plus that of data within it: 12 + 12 = 24, and 16 + 16 = 32. */
VRV_OFFSET(PlugInIoctlIn, block.data, 24, 32);

/* PlugInBlockHeader, PlugInIoctlOut */
VRV_SIZE(PlugInBlockHeader, 8, 8);
VRV_SIZE(PlugInIoctlOut, 28, 28);
VRV_OFFSET(PlugInIoctlOut, size, 0, 0);
VRV_OFFSET(PlugInIoctlOut, version, 4, 4);
VRV_OFFSET(PlugInIoctlOut, request, 8, 8);
VRV_OFFSET(PlugInIoctlOut, zero, 12, 12);
VRV_OFFSET(PlugInIoctlOut, keepData, 16, 16);
/* This block is a header without a pointer, so unlike the in-record's block it sits at the same
   offset on both widths. */
VRV_OFFSET(PlugInIoctlOut, block, 20, 20);
VRV_OFFSET(PlugInIoctlOut, block.size, 20, 20);
VRV_OFFSET(PlugInIoctlOut, block.version, 24, 24);

#endif /* VRV_TESTS_RECORD_LAYOUT_H */
