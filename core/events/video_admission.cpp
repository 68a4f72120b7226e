// SPDX-License-Identifier: MIT
#include "video_admission.h"

#include <new>

int32_t VideoAdmission::admit(const _PlugInEvent& event, bool throttling) {
    vrv::MutexLock lock(m_sourceLock);
    if (event.startMark == PE_START_MARK) {
        // A new source takes a node: its allocation may fail, and nothing
        // may be thrown back to the sender's thread.
        try {
            m_sources[event.sourceId] = 0;
        } catch (const std::bad_alloc&) {
            return PE_NO_MEMORY;
        }
    } else {
        auto it = m_sources.find(event.sourceId);
        if (it == m_sources.end()) return PE_NOT_ADMITTED;
        if (it->second >= PE_FRAMES_PER_START) {
            m_sources.erase(it);
            return PE_FRAME_LIMIT;
        }
        ++it->second;
    }
    if (throttling) {
        m_sources.erase(event.sourceId);
        return PE_THROTTLED;
    }
    return PE_OK;
}

void VideoAdmission::forget(uint32_t sourceId) {
    vrv::MutexLock lock(m_sourceLock);
    m_sources.erase(sourceId);
}
