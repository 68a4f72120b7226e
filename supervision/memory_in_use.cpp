// Placeholder until the memory measure lands.
#include "memory_in_use.h"

uint32_t memoryInUse() { return 0; }
