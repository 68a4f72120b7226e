// SPDX-License-Identifier: MIT
#include "core_document.h"

namespace vrv {

TiXmlDocument coreDocument(const TiXmlElement& body, bool delta) {
    TiXmlElement root("Kolt");
    if (delta) root.SetAttribute("Delta", 0);
    root.InsertEndChild(body);
    TiXmlDocument document;
    // Children print in insertion order, so the declaration has to go in before the root.
    document.InsertEndChild(TiXmlDeclaration());
    document.InsertEndChild(root);
    return document;
}

std::string compactText(const TiXmlDocument& document) {
    std::string text;
    // TinyXML's stream operator adds no indentation or line breaks.
    text << document;
    return text;
}

}  // namespace vrv
