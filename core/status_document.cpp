// The status document: once per start, after the open pass, the plugins learn
// which modules are present, their IDs, their Open results and how long Load
// and Open took.
#include <tinyxml.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service_core.h"

namespace {

// Every number goes through the integer form of SetAttribute, so IDs with
// the top bit set print as negative numbers and the 64-bit times keep only
// their low 32 bits.
int printed(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

void buildStatusDocument(const std::string& exeName, const std::vector<_PlugInInfo>& plugins,
                         TiXmlDocument& document) {
    char version[100];
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", 6, 2, 7, 63216);

    TiXmlElement self("Plugin");
    self.SetAttribute("Filename", exeName);
    self.SetAttribute("Opened", 1);
    self.SetAttribute("OpenCode", 0);
    self.SetAttribute("ID", printed(PE_CORE_ID));

    TiXmlElement module("Module");
    module.SetAttribute("Name", "Core");
    module.SetAttribute("Version", version);
    module.SetAttribute("ID", printed(PE_CORE_ID));
    module.InsertEndChild(self);

    TiXmlElement modules("Modules");
    modules.InsertEndChild(module);

    TiXmlElement root("Kolt");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(modules);

    document.InsertEndChild(TiXmlDeclaration());
    document.InsertEndChild(root);

    // The plugins go into the copy that now lives in the document, after the
    // core's own element.
    TiXmlElement* listed = TiXmlHandle(&document)
                               .FirstChildElement("Kolt")
                               .FirstChildElement("Modules")
                               .FirstChildElement("Module")
                               .ToElement();
    for (const _PlugInInfo& plugin : plugins) {
        TiXmlElement entry("Plugin");
        entry.SetAttribute("Filename", plugin.fileName);
        // Listed as opened whatever Open returned: the plugin stays in service.
        entry.SetAttribute("Opened", 1);
        entry.SetAttribute("OpenCode", plugin.openCode);
        entry.SetAttribute("LoadTime", printed(static_cast<uint64_t>(plugin.loadTime)));
        entry.SetAttribute("OpenTime", printed(static_cast<uint64_t>(plugin.openTime)));
        entry.SetAttribute("ID", printed(plugin.loadInfo.id));
        listed->InsertEndChild(entry);
    }
}

}  // namespace

std::string ServiceCore::statusDocumentText() const {
    TiXmlDocument document;
    buildStatusDocument(m_exePath.GetFullName().utf8_string(), m_plugins, document);
    std::string text;
    text << document;
    return text;
}

bool ServiceCore::openAllPlugins() {
    openPlugins();
    TiXmlDocument document;
    buildStatusDocument(m_exePath.GetFullName().utf8_string(), m_plugins, document);
    postXmlEvent(document, PE_TARGETED);
    return true;
}
