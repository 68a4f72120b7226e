#include "floor_queue.h"

#include <cstdlib>
#include <cstring>

#include "rig.h"

namespace bench {

namespace {
// A receiver that looks at the data as a plugin's Write would.
__attribute__((noinline)) uint64_t receive(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return size != 0 ? bytes[0] + bytes[size - 1] : 0;
}
std::atomic<uint64_t> g_sink{0};
}  // namespace

FloorQueue::FloorQueue(int receivers) : m_receivers(receivers), m_consumer([this] { consume(); }) {}

FloorQueue::~FloorQueue() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    m_consumer.join();
    for (const Item& item : m_items) std::free(item.data);
}

void FloorQueue::push(const void* data, size_t size, uint64_t stampNs) {
    void* copy = std::malloc(size);
    std::memcpy(copy, data, size);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.push_back({copy, size, stampNs});
    }
    m_wake.notify_one();
}

void FloorQueue::consume() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait(hold, [this] { return m_stop || !m_items.empty(); });
            if (m_items.empty()) return;
            item = m_items.front();
            m_items.pop_front();
        }
        uint64_t sink = 0;
        for (int r = 0; r < m_receivers; ++r) {
            const uint64_t now = nowNs();
            const uint64_t i = m_sampled.load(std::memory_order_relaxed);
            if (i < m_samples.size()) {
                m_samples[i] = now - item.stamp;
                m_sampled.store(i + 1, std::memory_order_release);
            }
            sink += receive(item.data, item.size);
        }
        g_sink.fetch_add(sink, std::memory_order_relaxed);
        std::free(item.data);
        m_delivered.fetch_add(static_cast<uint64_t>(m_receivers), std::memory_order_release);
    }
}

void FloorQueue::sample(uint64_t capacity) {
    m_samples.assign(capacity, 0);
    m_sampled = 0;
}

std::vector<uint64_t> FloorQueue::samples() const {
    return std::vector<uint64_t>(m_samples.begin(), m_samples.begin() + m_sampled.load());
}

}  // namespace bench
