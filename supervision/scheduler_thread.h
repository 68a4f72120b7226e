// The scheduler: start-up Reads, the settings, then a 100 ms tick that
// reports clock jumps and samples memory for throttling.
#pragma once

#include <cstdint>

#include "pt.h"

class ServiceCore;

// Memory counts as low above this many bytes in use (190 MiB).
constexpr uint32_t kMemoryLimit = 199229440u;

class SchedulerThread : public pt::thread {
  public:
    explicit SchedulerThread(ServiceCore* core) : pt::thread(false), m_pCore(core) {}
    ~SchedulerThread() override { waitfor(); }

  protected:
    void execute() override;
    void cleanup() override {}

  private:
    ServiceCore* m_pCore;
};
