/* SPDX-License-Identifier: MIT */
/* A plugin that needs a shared library which is never installed beside it:
 * loading it fails in the dynamic loader. */
#include <vurevevuvo/plugin.h>

int vrvkit_gone_value(void);

__attribute__((visibility("default"))) int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    return vrvkit_gone_value();
}
