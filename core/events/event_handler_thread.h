/* SPDX-License-Identifier: MIT */
// The one thread that delivers queued events by Write and IOCTL.
#pragma once

#include <memory>

#include "pt.h"

class DeliveryCall;
class DeliveryQueue;
class EventDelivery;

class EventHandlerThread : public pt::thread {
  public:
    EventHandlerThread(DeliveryQueue& queue, EventDelivery& delivery);
    ~EventHandlerThread() override { waitfor(); }

  protected:
    void execute() override;
    void cleanup() override {}

  private:
    DeliveryQueue& m_queue;
    EventDelivery& m_delivery;
    // Held by the thread itself: once it has been given up on, it reads
    // nothing else.
    std::shared_ptr<DeliveryCall> m_call;
};
