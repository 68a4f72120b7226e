/* SPDX-License-Identifier: MIT */
// The settings file of the core, "core.xml" in the state directory: the
// working directory, which the service host makes the executable's
// directory, unless another is set (state_directory.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CoreLink;
class SupervisedCore;

// The settings file's name, for reading and for writing.
extern const char* const documentName;

// Replaces the file `name` with `bytes` so that a reader sees either the old
// content or the new one, never a part: the bytes go to a temporary file
// beside it, are flushed to disk and the temporary file is renamed over
// `name`. False, with the old file left as it was and the reason in
// `*error` (when given), when any step fails.
bool replaceFile(const char* name, const std::string& bytes, int* error = nullptr);

// Settings files larger than this are broken: no real one comes near it,
// and reading one in full could take all the service's memory.
constexpr long kMaxSettingsBytes = 64 * 1024;

// Memory counts as low above this many bytes in use (190 MiB), unless the
// settings name another limit.
constexpr uint32_t kMemoryLimit = 199229440u;

// What "core.xml" sets: memory throttling on or off (attribute Throttling of
// element Memory), and the limit above which memory counts as low
// (attribute Limit, in bytes; optional, and written back only when it is not
// the default).
struct CoreSettings {
    bool throttling = true;
    uint32_t memoryLimit = kMemoryLimit;
};

// The functions below log and send their documents through a CoreLink (those
// given the core make one for the call) and do their file work outside it,
// on paths and bytes of their own: a read or save that does not return
// holds nothing of the core, and what it finishes once the stop has gone on
// without it touches nothing else.

// Reads the settings (memory throttling on unless the file says off; a
// missing, unreadable, oversized or malformed file gives the default), then
// rewrites the file and tells the plugins. Returns the throttling setting.
bool loadCoreSettings(SupervisedCore& core);
// The same, with every setting read.
CoreSettings loadAllCoreSettings(CoreLink& link);
// Reads the settings again (SIGHUP) while the service runs, perhaps while
// someone writes the file: a file that cannot be read or does not parse
// gives nothing (the settings in force stay) and is left as it is, with a
// warning; one that parses gives its settings (the default for what it
// lacks) and is not written back. The plugins get the settings document of
// a file that parsed.
std::optional<CoreSettings> reloadCoreSettings(CoreLink& link);
// Writes the settings file with throttling `enabled` and sends the settings
// document to the plugins.
void saveCoreSettings(SupervisedCore& core, bool enabled);
void saveCoreSettings(CoreLink& link, const CoreSettings& settings);
