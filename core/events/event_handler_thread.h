// The one thread that delivers queued events by Write and IOCTL.
#pragma once

#include "pt.h"

class DeliveryQueue;
class EventDelivery;

class EventHandlerThread : public pt::thread {
  public:
    EventHandlerThread(DeliveryQueue& queue, EventDelivery& delivery)
        : pt::thread(false), m_queue(queue), m_delivery(delivery) {}
    ~EventHandlerThread() override { waitfor(); }

  protected:
    void execute() override;
    void cleanup() override {}

  private:
    DeliveryQueue& m_queue;
    EventDelivery& m_delivery;
};
