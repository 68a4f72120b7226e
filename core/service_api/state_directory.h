/* SPDX-License-Identifier: MIT */
// Where the service keeps the files it writes for itself: "core.xml" and
// the crash record. By default that is the working directory (the
// executable's), and the files are named by their bare names there; the
// command line (--state-dir) or the build (VRV_DEFAULT_STATE_DIR) may name
// another directory, such as /var/lib/vurevevuvo on a packaged system.
#pragma once

#include <string>

namespace vrv {

// Set once at start-up, before the core starts any thread; empty means the
// working directory.
void setStateDirectory(const std::string& directory);
const std::string& stateDirectory();

// The path of the state file `name`: `name` itself while no directory is
// set, so that every message names it as before, otherwise
// "<directory>/<name>".
std::string statePath(const std::string& name);

}  // namespace vrv
