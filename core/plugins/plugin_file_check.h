// A look at a plugin file before the dynamic loader maps it. The loader
// trusts the segment table of an ELF file: a file cut short inside its
// loadable segments is mapped past its end, and the first touch of the
// missing pages kills the process with SIGBUS. Such a file is refused here.
#pragma once

#include <string>

// False, with the reason in `why`, when `path` is an ELF file whose program
// headers or loadable segments reach beyond its end. Files that are no ELF
// at all pass: the loader refuses those by itself.
bool segmentsWithinFile(const std::string& path, std::string& why);
