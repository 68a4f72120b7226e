/* SPDX-License-Identifier: MIT */
// The peer: ZeroMQ's in-process PUB/SUB doing the service's fan-out. One PUB
// socket per sender thread, one SUB socket per receiver on a thread of its
// own (the way ZeroMQ is meant to be used), a four-byte subscription prefix
// standing for the class match, and no high-water marks, so that, like the
// service's queue, nothing is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

class ZmqFanout {
  public:
    // `matching` of the `receivers` subscribe to the bench prefix, the others
    // to another one.
    ZmqFanout(int publishers, int receivers, int matching);
    ~ZmqFanout();
    ZmqFanout(const ZmqFanout&) = delete;
    ZmqFanout& operator=(const ZmqFanout&) = delete;

    // Publishes prefix, timestamp and `size` bytes of data; only from the
    // thread that owns publisher `index` for the round.
    void send(int index, const void* data, size_t size, uint64_t stampNs);
    // Messages with a timestamp taken by the matching receivers.
    uint64_t delivered() const;
    // Gives every matching receiver room for `capacity` latency samples.
    void sample(uint64_t capacity);
    // The samples taken since sample(), all receivers together.
    std::vector<uint64_t> samples() const;

  private:
    struct Receiver {
        void* socket = nullptr;
        bool matches = false;
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> seen{0};  // bit per publisher whose probe arrived
        std::vector<uint64_t> samples;
        std::atomic<uint64_t> sampled{0};
        std::thread thread;
    };
    void receive(Receiver& receiver);

    void* m_context;
    std::vector<void*> m_publishers;
    std::vector<std::unique_ptr<Receiver>> m_receivers;
    std::atomic<bool> m_stop{false};
};

}  // namespace bench
