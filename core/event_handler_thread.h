// The one thread that delivers queued events by Write and IOCTL.
#pragma once

#include "pt.h"

class ServiceCore;

class EventHandlerThread : public pt::thread {
  public:
    explicit EventHandlerThread(ServiceCore* core) : pt::thread(false), m_pCore(core) {}
    ~EventHandlerThread() override { waitfor(); }

  protected:
    void execute() override;
    void cleanup() override {}

  private:
    ServiceCore* m_pCore;
};
