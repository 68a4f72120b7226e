/* SPDX-License-Identifier: MIT */
/*
 * For test plugins whose copies behave by their file name: the path of the
 * copy this code was loaded from, and whether its name starts with a word.
 * Each copy is a load of its own, so each has its own g_path and g_name.
 */
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static char g_path[4096];
static const char* g_name = "";

static void findSelf(void) {
    Dl_info info;
    if (dladdr((void*)&findSelf, &info) == 0 || info.dli_fname == NULL) return;
    snprintf(g_path, sizeof g_path, "%s", info.dli_fname);
    const char* slash = strrchr(g_path, '/');
    g_name = slash != NULL ? slash + 1 : g_path;
}

static int named(const char* prefix) { return strncmp(g_name, prefix, strlen(prefix)) == 0; }
