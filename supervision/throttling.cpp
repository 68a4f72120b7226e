#include <tinyxml.h>

#include "service_core.h"

void ServiceCore::sendMemoryState(time_t t) {
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", static_cast<int>(PE_CORE_ID));
    memory.SetAttribute("Throttling", m_throttling.load() ? 1 : 0);
    memory.SetAttribute("Time", static_cast<int>(t));
    TiXmlElement root("Kolt");
    root.InsertEndChild(memory);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration());
    document.InsertEndChild(root);
    postXmlEvent(document, PE_SELECT_3);
}

void ServiceCore::updateThrottling(bool low, time_t now) {
    // The router reads the flag on every video event: it follows the latest
    // sample at once, while the plugins hear of the end only after the delay.
    m_throttling.store(low);
    if (low) {
        if (m_throttleSince == 0) {
            postTextEvent("available system memory is low, throttling video");
            sendMemoryState(now);
        }
        m_throttleSince = now;
        return;
    }
    if (m_throttleSince != 0 && now - m_throttleSince > 59) {
        postTextEvent("available system memory ok, not throttling video");
        sendMemoryState(m_throttleSince);
        m_throttleSince = 0;
    }
}
