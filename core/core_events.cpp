// The core's own messages to the plugins: text and XML documents, sent as
// events from the core's ID through the router like any other.
#include <tinyxml.h>

#include "event_record.h"
#include "service_core.h"

namespace {

void postCoreEvent(ServiceCore& core, const std::string& text, uint32_t flags, uint32_t eventClass) {
    _PlugInEvent event = vrv::makeEvent();
    event.length = static_cast<uint32_t>(text.size());
    event.data = text.empty() ? nullptr : const_cast<char*>(text.data());
    event.sourceId = PE_CORE_ID;
    event.flags = flags;
    event.eventClass = eventClass;
    PlugInEventResult result{sizeof(PlugInEventResult), 1, PE_OK};
    core.routeEvent(&event, &result);
}

}  // namespace

void ServiceCore::postTextEvent(const std::string& text) {
    postCoreEvent(*this, text, PE_SELECT_7, PE_TEXT_CLASS);
}

void ServiceCore::postXmlEvent(const TiXmlDocument& document, uint32_t flags) {
    std::string text;
    text << document;
    postCoreEvent(*this, text, flags, PE_XML_CLASS);
}
