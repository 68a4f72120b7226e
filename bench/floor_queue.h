/* SPDX-License-Identifier: MIT */
// The floors: standalone programs of the service's rules (one delivery
// thread, one order across senders, one shared copy of the data held by each
// receiver before its call, freed after the last), with nothing else, so the
// service is measured against the least its rules cost.
//
//   MutexFloor  one malloc'd copy per event, a mutex and a deque, one wake-up
//               of the consumer per event: the plain way.
//   BatchFloor  copies from a per-sender pool (a block goes back to its
//               sender's list whatever thread frees it), senders push a
//               pointer under a lock, the consumer takes the whole batch per
//               wake-up and a sender wakes it only when it sleeps: the best
//               design found, and the one the service follows.
//   RingFloor   the pool with a bounded ring and a fetch-and-add sequencer,
//               for reference: faster with many senders, but a sender
//               preempted between claiming and publishing its slot stalls
//               every delivery.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class Floor {
  public:
    explicit Floor(int receivers) : m_receivers(receivers) {}
    virtual ~Floor() = default;
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    virtual void push(const void* data, size_t size, uint64_t stampNs) = 0;
    // Receiver calls made so far.
    uint64_t delivered() const { return m_delivered.load(std::memory_order_acquire); }
    void sample(uint64_t capacity);
    std::vector<uint64_t> samples() const;

  protected:
    // The receivers' calls for one event, on the consumer thread.
    void deliver(const void* data, size_t size, uint64_t stamp);
    // `events` more delivered to every receiver; by the consumer alone.
    void count(uint64_t events) {
        m_delivered.store(m_delivered.load(std::memory_order_relaxed) + events * uint64_t(m_receivers),
                          std::memory_order_release);
    }
    const int m_receivers;

  private:
    std::atomic<uint64_t> m_delivered{0};
    std::vector<uint64_t> m_samples;
    std::atomic<uint64_t> m_sampled{0};
};

class MutexFloor final : public Floor {
  public:
    explicit MutexFloor(int receivers);
    ~MutexFloor() override;
    void push(const void* data, size_t size, uint64_t stampNs) override;

  private:
    struct Item {
        void* data;
        size_t size;
        uint64_t stamp;
    };
    void consume();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    bool m_stop = false;
    std::thread m_consumer;
};

// A copy in a sender's pool: the header, then the data.
struct FloorBlock {
    struct SenderBlocks* home;
    FloorBlock* next;
    uint32_t sizeClass;
    std::atomic<uint32_t> holder;  // the receiver called now
    size_t size;
    uint64_t stamp;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// One sender's blocks: a list of its own, and the blocks other threads gave
// back, taken over whole when its own list runs dry.
struct SenderBlocks {
    static constexpr int kClasses = 24;
    FloorBlock* own[kClasses] = {};
    std::atomic<FloorBlock*> returned[kClasses] = {};
    ~SenderBlocks();
    FloorBlock* take(size_t size);
    static void give(FloorBlock* block);
};

// The pools of one floor's senders, one per sending thread.
class SenderPools {
  public:
    SenderBlocks& mine();

  private:
    const uint64_t m_generation = s_generations.fetch_add(1) + 1;
    std::mutex m_lock;
    std::vector<std::unique_ptr<SenderBlocks>> m_pools;
    static std::atomic<uint64_t> s_generations;
};

class BatchFloor final : public Floor {
  public:
    explicit BatchFloor(int receivers);
    ~BatchFloor() override;
    void push(const void* data, size_t size, uint64_t stampNs) override;

  private:
    void consume();

    SenderPools m_pools;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<FloorBlock*> m_batch;
    bool m_sleeping = false;
    bool m_stop = false;
    std::thread m_consumer;
};

class RingFloor final : public Floor {
  public:
    explicit RingFloor(int receivers);
    ~RingFloor() override;
    void push(const void* data, size_t size, uint64_t stampNs) override;

  private:
    static constexpr uint64_t kSlots = 4096;
    struct Slot {
        std::atomic<uint64_t> sequence;
        FloorBlock* block;
    };
    void consume();

    SenderPools m_pools;
    std::unique_ptr<Slot[]> m_slots{new Slot[kSlots]};
    alignas(64) std::atomic<uint64_t> m_claimed{0};
    alignas(64) std::atomic<uint64_t> m_taken{0};
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_consumer;
};

}  // namespace bench
