/* SPDX-License-Identifier: MIT */
/*
 * What the requester and the responder agree on. The service gives class
 * words and masks no meaning beyond the matching rule; plugins that talk to
 * each other share a small header like this one.
 */
#ifndef VRV_EXAMPLE_REQUEST_REPLY_H
#define VRV_EXAMPLE_REQUEST_REPLY_H

#define REQUESTER_ID 0x00020001u
#define RESPONDER_ID 0x00020002u

/* Requests and replies both travel on PE_SELECT_2, that is services[1]. */
#define RR_SELECT PE_SELECT_2
#define RR_MASK_INDEX 1

/* Class of a request. Its top byte is 0, so the request match word (top
 * byte shifted right by one) is the class itself: 0x00000100. The responder's
 * services[1] must contain that. */
#define RR_REQUEST_CLASS 0x00000100u
/* Class of a reply. For Write the top byte is shifted left by one; it is 0
 * here, so the match word is 0x00000200, which the requester's services[1]
 * contains. */
#define RR_REPLY_CLASS 0x00000200u

#endif /* VRV_EXAMPLE_REQUEST_REPLY_H */
