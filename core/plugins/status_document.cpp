// SPDX-License-Identifier: MIT
#include "status_document.h"

#include "core_document.h"

#ifndef VRV_CORE_VERSION
#error "VRV_CORE_VERSION comes from the build"
#endif

// Works from the inside out: InsertEndChild stores a clone, so an element needs its attributes and
// children before it is inserted; later changes to the local would not reach the document.
TiXmlDocument statusDocument(const std::string& exeName, const std::vector<_PlugInInfo>& plugins) {
    using vrv::printedNumber;
    TiXmlElement module("Module");
    module.SetAttribute("Name", "Core");
    module.SetAttribute("Version", VRV_CORE_VERSION);
    module.SetAttribute("ID", printedNumber(PE_CORE_ID));

    // The core comes first in its own plugin list, with a fixed successful result and no times.
    TiXmlElement self("Plugin");
    self.SetAttribute("Filename", exeName);
    self.SetAttribute("Opened", 1);
    self.SetAttribute("OpenCode", 0);
    self.SetAttribute("ID", printedNumber(PE_CORE_ID));
    module.InsertEndChild(self);

    // The 64-bit times keep only their low 32 bits.
    for (const _PlugInInfo& plugin : plugins) {
        TiXmlElement entry("Plugin");
        entry.SetAttribute("Filename", plugin.fileName);
        // Listed as opened whatever Open returned: the plugin stays in service.
        entry.SetAttribute("Opened", 1);
        entry.SetAttribute("OpenCode", plugin.openCode);
        // A time of 3000000000 prints as -1294967296, and 4294967297 prints as 1, so readers
        // cannot take these as plain magnitudes.
        entry.SetAttribute("LoadTime", printedNumber(static_cast<uint64_t>(plugin.loadTime)));
        entry.SetAttribute("OpenTime", printedNumber(static_cast<uint64_t>(plugin.openTime)));
        entry.SetAttribute("ID", printedNumber(plugin.loadInfo.id));
        module.InsertEndChild(entry);
    }

    TiXmlElement modules("Modules");
    modules.InsertEndChild(module);
    return vrv::coreDocument(modules, true);
}
