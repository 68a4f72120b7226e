// SPDX-License-Identifier: MIT
// An entry point of a C++ plugin written with its record types. It must not
// build: as a C++ overload it would be exported under a mangled name that
// the service never finds.
#include <vurevevuvo/plugin.h>

int32_t ENTRY_NAME(ENTRY_IN* in, ENTRY_OUT* out) {
    (void)in;
    (void)out;
    return 0;
}
