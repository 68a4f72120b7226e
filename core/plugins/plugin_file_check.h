/* SPDX-License-Identifier: MIT */
// A look at a plugin file before the dynamic loader maps it. Only a regular
// file is opened at all: opening a FIFO waits for a writer, a device may do
// anything. The loader trusts the segment table of an ELF file: a file cut
// short inside its loadable segments is mapped past its end, and the first
// touch of the missing pages kills the process with SIGBUS. Such a file is
// refused here.
#pragma once

#include <string>

enum class PluginFileVerdict {
    Loadable,    // a regular file the loader may try
    NotRegular,  // a FIFO, socket, device or directory: never opened
    Broken,      // an ELF file cut short: never handed to the loader
};

// The verdict on `path`, with the reason in `why` for anything but Loadable.
// Files that are no ELF at all are Loadable: the loader refuses those by
// itself.
PluginFileVerdict checkPluginFile(const std::string& path, std::string& why);

// False, with the reason in `why`, when `path` is an ELF file whose program
// headers or loadable segments reach beyond its end, or is no regular file.
bool segmentsWithinFile(const std::string& path, std::string& why);

// The exported C++ name of the entry point `entry` ("_Z4LoadPvS_" for
// Load(void*, void*) compiled without C linkage), when `path` has one;
// empty otherwise.
std::string mangledEntryPoint(const std::string& path, const std::string& entry);
