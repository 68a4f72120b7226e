/* SPDX-License-Identifier: MIT */
// The core's XML documents: an empty declaration, printed "<?xml ?>", and the
// root element "Kolt" around one body element. Every number in them is
// printed as a signed 32-bit decimal, so PE_CORE_ID reads "-2147483648".
#pragma once

#include <tinyxml.h>

#include <cstdint>
#include <string>

namespace vrv {

// The document around `body`; with `delta` the root carries Delta="0".
TiXmlDocument coreDocument(const TiXmlElement& body, bool delta);

// A number as the documents print it.
inline int printedNumber(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// The compact one-line text of a document, as it is sent to the plugins.
std::string compactText(const TiXmlDocument& document);

}  // namespace vrv
