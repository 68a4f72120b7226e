/* SPDX-License-Identifier: MIT */
// What supervision may do with the core: the one interface between the two.
// The scheduler and the throttling logic see the core only through it.
#pragma once

#include <cstdint>
#include <string>

class TiXmlDocument;

class SupervisedCore {
  public:
    // Starts the start-up Read of every plugin that accepts Reads.
    virtual void startStartupReads() = 0;
    // Sends a text message of the core's to the plugins (PE_SELECT_7,
    // PE_TEXT_CLASS).
    virtual void postTextEvent(const std::string& text) = 0;
    // Sends a document of the core's to the plugins (PE_XML_CLASS).
    virtual void postXmlEvent(const TiXmlDocument& document, uint32_t flags) = 0;
    // While set, video events are refused with PE_THROTTLED.
    virtual void setThrottling(bool on) = 0;
    virtual bool throttling() const = 0;
    // On every tick: warns of a Write or IOCTL that has run for long, and
    // says when it returns.
    virtual void watchLongCalls() = 0;

  protected:
    ~SupervisedCore() = default;
};
