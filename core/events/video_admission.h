/* SPDX-License-Identifier: MIT */
// The video source admission: a source's video events are admitted only in
// sequences that begin with a start mark and hold at most PE_FRAMES_PER_START
// further frames, and none while video is throttled.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstdint>
#include <map>

#include "mutex.h"

class VideoAdmission {
  public:
    // The outcome for one video event: PE_OK, PE_NOT_ADMITTED, PE_FRAME_LIMIT,
    // PE_THROTTLED, or PE_NO_MEMORY when a new source could not be recorded.
    int32_t admit(const _PlugInEvent& event, bool throttling) EXCLUDES(m_sourceLock);
    // The next event of this source needs a start mark again.
    void forget(uint32_t sourceId) EXCLUDES(m_sourceLock);

  private:
    vrv::Mutex m_sourceLock;
    // Frames admitted since each admitted source's last start mark.
    std::map<uint32_t, uint32_t> m_sources GUARDED_BY(m_sourceLock);
};
