/* A plugin that needs a library which is not installed beside it. */
#include <vurevevuvo/plugin.h>

int reliability_dependency_value(void);

int32_t Load(void* in, void* out) {
    (void)in;
    ((PlugInLoadOut*)out)->id = 0x5800u + (uint32_t)reliability_dependency_value();
    return 0;
}
