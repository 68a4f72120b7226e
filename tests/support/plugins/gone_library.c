/* SPDX-License-Identifier: MIT */
/* The library that missing_dependency.c needs; built, never installed. */
__attribute__((visibility("default"))) int vrvkit_gone_value(void) { return 0; }
