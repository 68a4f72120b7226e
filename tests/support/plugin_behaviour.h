/* SPDX-License-Identifier: MIT */
// The C++ side of a trampoline plugin: a test derives from PluginBehaviour,
// overrides the entry points it cares about and attaches the object to a
// loaded copy. The entry points run on whatever thread the core calls them.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstdint>

#include "trampoline_plugin.h"

namespace kit {

class PluginBehaviour {
  public:
    virtual ~PluginBehaviour() = default;

    // Fills the load record (the ID is preset to the copy's default).
    virtual int32_t load(PlugInLoadOut& out) {
        (void)out;
        return 0;
    }
    virtual void open() {}
    virtual void close() {}
    virtual void unload() {}
    virtual void read(const PlugInReadIn& in) { (void)in; }
    // Returns keepData.
    virtual bool write(const PlugInWriteIn& in) {
        (void)in;
        return false;
    }
    // Request 1, 2 or 3; returns keepData (ignored for request 1).
    virtual bool ioctl(const PlugInIoctlIn& in) {
        (void)in;
        return false;
    }

    // Sends through the callback the core handed to this plugin's Load.
    int32_t send(const _PlugInEvent& event) const;
    // Gives back a buffer this plugin kept.
    int32_t release(void* data) const;
    uint32_t id() const { return m_id; }

    // Attaches this object to a plugin copy; it must outlive every call.
    void attach(TrampolinePlugin* plugin);

  private:
    static int32_t dispatch(TrampolinePlugin* self, PlugInEntry entry, void* in, void* out);
    TrampolinePlugin* m_plugin = nullptr;
    uint32_t m_id = 0;
};

}  // namespace kit
