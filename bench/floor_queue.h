// The floor: what any queued fan-out must at least do per event. One malloc
// and memcpy of the data, a push and a pop on a mutex-protected queue, one
// wake-up of the consumer thread, a call per receiver and a free.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class FloorQueue {
  public:
    explicit FloorQueue(int receivers);
    ~FloorQueue();
    FloorQueue(const FloorQueue&) = delete;
    FloorQueue& operator=(const FloorQueue&) = delete;

    void push(const void* data, size_t size, uint64_t stampNs);
    // Receiver calls made so far.
    uint64_t delivered() const { return m_delivered.load(std::memory_order_acquire); }
    void sample(uint64_t capacity);
    std::vector<uint64_t> samples() const;

  private:
    struct Item {
        void* data;
        size_t size;
        uint64_t stamp;
    };
    void consume();

    int m_receivers;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    bool m_stop = false;
    std::atomic<uint64_t> m_delivered{0};
    std::vector<uint64_t> m_samples;
    std::atomic<uint64_t> m_sampled{0};
    std::thread m_consumer;
};

}  // namespace bench
