// SPDX-License-Identifier: MIT
#include "floor_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "rig.h"

namespace bench {

namespace {
// A receiver that looks at the data as a plugin's Write would.
__attribute__((noinline)) uint64_t receive(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Size 0 must not reach the reads, as size - 1 would wrap around.
    return size != 0 ? bytes[0] + bytes[size - 1] : 0;
}
// Takes the sums of receive(), so that the reads have a visible effect and cannot be optimised
// away.
std::atomic<uint64_t> g_sink{0};

// Size classes of 64 bytes times a power of two.
uint32_t classOf(size_t size) {
    // 1 to 64 bytes give class 0, 65 gives class 1 and 200 gives class 2, as 128 is too small and
    // 256 holds it.
    uint32_t k = 0;
    while ((size_t(64) << k) < size) ++k;
    return k;
}
}  // namespace

// Runs on the consumer thread, which is the only writer of the samples; that is why a separate
// load and store of m_sampled is enough. Once the buffer is full, further latencies are dropped
// and the counter stays at the capacity.
void Floor::deliver(const void* data, size_t size, uint64_t stamp) {
    uint64_t sink = 0;
    for (int r = 0; r < m_receivers; ++r) {
        const uint64_t now = nowNs();
        const uint64_t i = m_sampled.load(std::memory_order_relaxed);
        if (i < m_samples.size()) {
            m_samples[i] = now - stamp;
            m_sampled.store(i + 1, std::memory_order_release);
        }
        sink += receive(data, size);
    }
    g_sink.fetch_add(sink, std::memory_order_relaxed);
}

// Call this before the first push: assign may reallocate the buffer that the consumer writes to
// without a lock.
void Floor::sample(uint64_t capacity) {
    m_samples.assign(capacity, 0);
    m_sampled = 0;
}

std::vector<uint64_t> Floor::samples() const {
    return std::vector<uint64_t>(m_samples.begin(), m_samples.begin() + m_sampled.load());
}

// ---- the mutex floor ----------------------------------------------------

MutexFloor::MutexFloor(int receivers) : Floor(receivers), m_consumer([this] { consume(); }) {}

MutexFloor::~MutexFloor() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    m_consumer.join();
    for (const Item& item : m_items) std::free(item.data);
}

void MutexFloor::push(const void* data, size_t size, uint64_t stampNs) {
    // The copy is made before the lock is taken, so senders hold each other up only for the queue
    // operation.
    void* copy = std::malloc(size);
    std::memcpy(copy, data, size);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.push_back({copy, size, stampNs});
    }
    m_wake.notify_one();
}

void MutexFloor::consume() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait(hold, [this] { return m_stop || !m_items.empty(); });
            // The wait ends with an empty queue only after a stop, so items queued before the stop
            // are still delivered.
            if (m_items.empty()) return;
            item = m_items.front();
            m_items.pop_front();
        }
        deliver(item.data, item.size, item.stamp);
        std::free(item.data);
        count(1);
    }
}

// ---- the per-sender pool ------------------------------------------------

std::atomic<uint64_t> SenderPools::s_generations{0};

// Frees only blocks that are on one of the two lists, so each block must have been given back
// before its home goes away.
SenderBlocks::~SenderBlocks() {
    for (int k = 0; k < kClasses; ++k) {
        for (FloorBlock* list : {own[k], returned[k].exchange(nullptr)}) {
            while (list != nullptr) {
                FloorBlock* next = list->next;
                std::free(list);
                list = next;
            }
        }
    }
}

// Tries the sender's own list, which needs no synchronisation, then takes the whole returned stack
// in one exchange, and allocates only if both are empty. The acquire pairs with the release in
// give().
FloorBlock* SenderBlocks::take(size_t size) {
    const uint32_t k = classOf(size);
    FloorBlock* block = own[k];
    if (block == nullptr) block = returned[k].exchange(nullptr, std::memory_order_acquire);
    if (block != nullptr) {
        // Serves both cases: the own list loses its head, or the rest of the stack just taken
        // becomes the own list.
        own[k] = block->next;
        return block;
    }
    // Header and data share one allocation of the class's full capacity, so the block can later
    // carry any size of that class.
    block = new (std::malloc(sizeof(FloorBlock) + (size_t(64) << k))) FloorBlock();
    block->home = this;
    block->sizeClass = k;
    return block;
}

void SenderBlocks::give(FloorBlock* block) {
    // Back to its sender's list, whatever thread frees it: a push on a stack
    // that only its sender empties, and then whole, so no block is seen twice.
    std::atomic<FloorBlock*>& list = block->home->returned[block->sizeClass];
    block->next = list.load(std::memory_order_relaxed);
    // A failed exchange reloads the current head into block->next, so the retry links to the right
    // block.
    while (!list.compare_exchange_weak(block->next, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
}

SenderBlocks& SenderPools::mine() {
    struct Cached {
        uint64_t generation = 0;
        SenderBlocks* blocks = nullptr;
    };
    thread_local Cached cached;
    // The lock is needed only when the thread meets a generation other than the one it used last;
    // otherwise the cached pointer is used directly.
    if (cached.generation != m_generation) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pools.push_back(std::make_unique<SenderBlocks>());
        cached = Cached{m_generation, m_pools.back().get()};
    }
    return *cached.blocks;
}

namespace {
FloorBlock* copyInto(SenderPools& pools, const void* data, size_t size, uint64_t stampNs) {
    FloorBlock* block = pools.mine().take(size);
    std::memcpy(block->data(), data, size);
    block->size = size;
    block->stamp = stampNs;
    return block;
}

// The receivers' holds, each in place before its call, and the free at the
// end of the pass.
template <typename Deliver>
void deliverBlock(FloorBlock* block, int receivers, Deliver&& deliver) {
    for (int r = 0; r < receivers; ++r)
        block->holder.store(static_cast<uint32_t>(r + 1), std::memory_order_relaxed);
    deliver(block->data(), block->size, block->stamp);
    block->holder.store(0, std::memory_order_relaxed);
    SenderBlocks::give(block);
}
}  // namespace

// ---- the batch floor ----------------------------------------------------

BatchFloor::BatchFloor(int receivers) : Floor(receivers), m_consumer([this] { consume(); }) {}

BatchFloor::~BatchFloor() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    m_consumer.join();
    for (FloorBlock* block : m_batch) SenderBlocks::give(block);
}

void BatchFloor::push(const void* data, size_t size, uint64_t stampNs) {
    FloorBlock* block = copyInto(m_pools, data, size, stampNs);
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_batch.push_back(block);
        // The first push after the consumer went to sleep clears the flag and notifies; pushes
        // that follow before it wakes skip the notify.
        wake = m_sleeping;
        m_sleeping = false;
    }
    if (wake) m_wake.notify_one();
}

void BatchFloor::consume() {
    std::vector<FloorBlock*> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            while (m_batch.empty() && !m_stop) {
                m_sleeping = true;
                m_wake.wait(hold);
            }
            m_sleeping = false;
            if (m_batch.empty()) return;
            // Takes everything queued in one short hold of the lock and hands the emptied vector
            // back, so both vectors keep their capacity.
            batch.swap(m_batch);
        }
        for (FloorBlock* block : batch)
            deliverBlock(block, m_receivers, [this](auto... a) { deliver(a...); });
        count(batch.size());
        // Without this the next swap would put delivered blocks back into the queue.
        batch.clear();
    }
}

// ---- the ring floor -----------------------------------------------------

RingFloor::RingFloor(int receivers) : Floor(receivers) {
    // A slot's sequence tells whose turn it is: equal to a sender's ticket it is free, one more
    // means published. Slot 0 goes from 0 to 1 when filled and to kSlots when emptied, which is
    // the next ticket that maps to it. The consumer starts only after all slots are set.
    for (uint64_t i = 0; i < kSlots; ++i) m_slots[i].sequence.store(i, std::memory_order_relaxed);
    m_consumer = std::thread([this] { consume(); });
}

RingFloor::~RingFloor() {
    m_stop.store(true);
    { std::lock_guard<std::mutex> hold(m_lock); }
    m_wake.notify_one();
    m_consumer.join();
}

void RingFloor::push(const void* data, size_t size, uint64_t stampNs) {
    FloorBlock* block = copyInto(m_pools, data, size, stampNs);
    const uint64_t seq = m_claimed.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = m_slots[seq % kSlots];
    // A full ring: the sender waits for the consumer to free the slot.
    while (slot.sequence.load(std::memory_order_acquire) != seq) std::this_thread::yield();
    slot.block = block;
    // This store and the load of m_sleeping mirror the consumer's store of m_sleeping and its
    // check of the sequence. With all four sequentially consistent, at least one side sees the
    // other, so no wake-up is lost.
    slot.sequence.store(seq + 1, std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_wake.notify_one();
    }
}

void RingFloor::consume() {
    uint64_t pos = 0;
    for (;;) {
        Slot& slot = m_slots[pos % kSlots];
        const auto ready = [&] { return slot.sequence.load(std::memory_order_seq_cst) == pos + 1; };
        if (!ready()) {
            // Drained (or waiting for a sender that has claimed the next slot
            // and not published it yet).
            m_sleeping.store(true, std::memory_order_seq_cst);
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_wake.wait(hold, [&] { return ready() || m_stop.load(); });
            }
            m_sleeping.store(false, std::memory_order_relaxed);
            // Awake with nothing ready means a stop; published slots are drained first.
            if (!ready()) return;
        }
        FloorBlock* block = slot.block;
        // The block pointer is already copied out, so the slot is freed for the next lap before
        // the delivery and a waiting sender can go on.
        slot.sequence.store(pos + kSlots, std::memory_order_release);
        ++pos;
        deliverBlock(block, m_receivers, [this](auto... a) { deliver(a...); });
        count(1);
    }
}

}  // namespace bench
