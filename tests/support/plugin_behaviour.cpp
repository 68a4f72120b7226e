// SPDX-License-Identifier: MIT
#include "plugin_behaviour.h"

#include "status_not_written.h"
#include "tagged_data.h"

namespace kit {

// Connects a PluginBehaviour object to a trampoline copy in both directions. Calls from the core
// enter through dispatch, which finds the object in the copy's context and picks the virtual
// method; events go out through the copy's stored callback. A result nobody fills in comes back as
// STATUS_NOT_WRITTEN.
int32_t PluginBehaviour::send(const _PlugInEvent& event) const {
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    __atomic_load_n(&m_plugin->send, __ATOMIC_ACQUIRE)(&event, &result);
    return result.status;
}

int32_t PluginBehaviour::release(void* data) const { return send(makeEvent(m_id, PE_RELEASE, 0, data)); }

void PluginBehaviour::attach(TrampolinePlugin* plugin) {
    m_plugin = plugin;
    // Preset so that id() answers before Load has run.
    m_id = TRAMPOLINE_BASE_ID + plugin->index;
    plugin->context = this;
    // Stored last, with release order, so a thread that acquires the handler also sees the context
    // and ID set above.
    __atomic_store_n(&plugin->handler, &PluginBehaviour::dispatch, __ATOMIC_RELEASE);
}

int32_t PluginBehaviour::dispatch(TrampolinePlugin* self, PlugInEntry entry, void* in, void* out) {
    auto* behaviour = static_cast<PluginBehaviour*>(self->context);
    switch (entry) {
        case PLUGIN_ENTRY_LOAD: {
            auto& load = *static_cast<PlugInLoadOut*>(out);
            load.id = TRAMPOLINE_BASE_ID + self->index;
            const int32_t result = behaviour->load(load);
            // Read back after the call, since an override may choose another ID and release() must
            // send under that one.
            behaviour->m_id = load.id;
            return result;
        }
        case PLUGIN_ENTRY_OPEN:
            behaviour->open();
            return 0;
        case PLUGIN_ENTRY_CLOSE:
            behaviour->close();
            return 0;
        case PLUGIN_ENTRY_UNLOAD:
            behaviour->unload();
            return 0;
        case PLUGIN_ENTRY_READ:
            behaviour->read(*static_cast<const PlugInReadIn*>(in));
            return 0;
        case PLUGIN_ENTRY_WRITE:
            static_cast<PlugInWriteOut*>(out)->keepData =
                behaviour->write(*static_cast<const PlugInWriteIn*>(in));
            return 0;
        case PLUGIN_ENTRY_IOCTL: {
            const bool keep = behaviour->ioctl(*static_cast<const PlugInIoctlIn*>(in));
            // For the start request the result is dropped and the out record left untouched.
            if (static_cast<const PlugInIoctlIn*>(in)->request != PE_IOCTL_START)
                static_cast<PlugInIoctlOut*>(out)->keepData = keep;
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace kit
