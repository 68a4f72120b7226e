/* SPDX-License-Identifier: MIT */
/* The status a test or test plugin puts into a result record before it
 * sends: no status of the core has this value, so a result that still holds
 * it after the call was not written. */
#pragma once

#define STATUS_NOT_WRITTEN (-1000)
