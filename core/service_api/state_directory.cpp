// SPDX-License-Identifier: MIT
#include "state_directory.h"

namespace vrv {

namespace {

// Written on the main thread before any other thread exists, read after:
// thread creation orders the two.
std::string& directory() {
    static std::string value;
    return value;
}

}  // namespace

void setStateDirectory(const std::string& value) {
    std::string& d = directory();
    d = value;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
}

const std::string& stateDirectory() { return directory(); }

std::string statePath(const std::string& name) {
    const std::string& d = directory();
    if (d.empty()) return name;
    return d == "/" ? "/" + name : d + "/" + name;
}

}  // namespace vrv
