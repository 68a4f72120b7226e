/*
 * Builds a throwaway directory under /tmp, makes it the process's working directory and fills its
 * plugins folder with copies of built libraries or with given bytes. Trampoline plugins are also
 * opened here, so that the caller gets a pointer to state inside the library. The working
 * directory belongs to the whole process, so sandboxes that overlap must be destroyed in reverse
 * order.
 */
#include "plugin_sandbox.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace rel {

std::string builtPlugin(const std::string& fileName) {
    return std::string(RELIABILITY_PLUGIN_DIR) + "/" + fileName;
}

PluginSandbox::PluginSandbox() {
    char pattern[] = "/tmp/vrv-reliability-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    m_root = made;
    std::filesystem::create_directory(m_root + "/plugins");
    m_previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(m_root);
}

PluginSandbox::~PluginSandbox() {
    // Pointers returned by addTrampoline must not be used after this.
    for (void* handle : m_handles) dlclose(handle);
    std::error_code ignored;
    // Restored before the tree is deleted; the error_code overloads do not throw.
    std::filesystem::current_path(m_previousDirectory, ignored);
    std::filesystem::remove_all(m_root, ignored);
}

TrampolinePlugin* PluginSandbox::addTrampoline(unsigned index) {
    const std::string name = "trampoline_" + std::to_string(index) + ".so";
    addBuilt(name, name);
    void* handle = dlopen(pluginPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::abort();
    }
    m_handles.push_back(handle);
    auto state = reinterpret_cast<TrampolineStateFn>(dlsym(handle, "trampoline_state"));
    if (state == nullptr) std::abort();
    return state();
}

void PluginSandbox::addBuilt(const std::string& fileName, const std::string& asName) {
    std::filesystem::copy_file(builtPlugin(fileName), pluginPath(asName),
                               std::filesystem::copy_options::overwrite_existing);
}

void PluginSandbox::writePluginFile(const std::string& name, const std::string& bytes) {
    std::ofstream(pluginPath(name), std::ios::binary) << bytes;
}

wxFileName PluginSandbox::exePath() const { return wxFileName(m_root + "/vurevevuvo"); }

std::string PluginSandbox::pluginPath(const std::string& name) const { return m_root + "/plugins/" + name; }

}  // namespace rel
