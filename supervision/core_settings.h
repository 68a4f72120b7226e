// The settings file of the core, "core.xml" in the working directory, which
// the service host makes the executable's directory.
#pragma once

#include <string>

// The settings file's name, for reading and for writing.
extern const char* const documentName;

// Replaces the file `name` with `bytes` so that a reader sees either the old
// content or the new one, never a part: the bytes go to a temporary file
// beside it, are flushed to disk and the temporary file is renamed over
// `name`. False, with the old file left as it was, when any step fails.
bool replaceFile(const char* name, const std::string& bytes);
