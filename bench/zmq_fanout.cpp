// SPDX-License-Identifier: MIT
#include "zmq_fanout.h"

#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/bench_stats.h"
#include "rig.h"

namespace bench {

namespace {
// Fans messages out over ZeroMQ inproc sockets, with one PUB socket per publisher and one SUB
// socket and thread per receiver. send() puts a prefix and a timestamp before the data; the
// receiver threads filter by prefix, record latencies and count arrivals, which delivered() and
// samples() read through atomics. The constructor returns only after probes from every publisher
// have reached every matching receiver.
constexpr uint32_t kPrefix = BENCH_CLASS;
constexpr uint32_t kOtherPrefix = BENCH_OTHER_CLASS;
// 4 + 8 = 12 bytes: the prefix at 0, the timestamp at 4 and the data from 12. The fields are
// unpadded, hence the memcpy calls.
constexpr size_t kHeader = sizeof(uint32_t) + sizeof(uint64_t);

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "zmq: %s: %s\n", what, zmq_strerror(zmq_errno()));
    std::abort();
}
}  // namespace

ZmqFanout::ZmqFanout(int publishers, int receivers, int matching) : m_context(zmq_ctx_new()) {
    int zero = 0;
    for (int p = 0; p < publishers; ++p) {
        void* pub = zmq_socket(m_context, ZMQ_PUB);
        // Zero means no limit. With a limit, a PUB socket drops messages for a slow subscriber and
        // the delivery count would stay short.
        check(zmq_setsockopt(pub, ZMQ_SNDHWM, &zero, sizeof zero) == 0, "sndhwm");
        check(zmq_bind(pub, ("inproc://bench-" + std::to_string(p)).c_str()) == 0, "bind");
        m_publishers.push_back(pub);
    }
    // Milliseconds; an idle receiver thread gets to check m_stop this often.
    const int timeout = 20;
    for (int r = 0; r < receivers; ++r) {
        auto receiver = std::make_unique<Receiver>();
        receiver->matches = r < matching;
        void* sub = zmq_socket(m_context, ZMQ_SUB);
        check(zmq_setsockopt(sub, ZMQ_RCVHWM, &zero, sizeof zero) == 0, "rcvhwm");
        check(zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout) == 0, "rcvtimeo");
        const uint32_t prefix = receiver->matches ? kPrefix : kOtherPrefix;
        check(zmq_setsockopt(sub, ZMQ_SUBSCRIBE, &prefix, sizeof prefix) == 0, "subscribe");
        for (int p = 0; p < publishers; ++p)
            check(zmq_connect(sub, ("inproc://bench-" + std::to_string(p)).c_str()) == 0, "connect");
        receiver->socket = sub;
        m_receivers.push_back(std::move(receiver));
    }
    // The threads keep a plain pointer to their Receiver, which stays valid because the vector
    // holds unique_ptrs.
    for (auto& receiver : m_receivers) {
        Receiver* r = receiver.get();
        r->thread = std::thread([this, r] { receive(*r); });
    }
    // Subscriptions reach the publishers asynchronously: probe until every
    // matching receiver has heard every publisher.
    const uint64_t all = publishers >= 64 ? ~0ull : (1ull << publishers) - 1;
    // Each receiver collects one bit per publisher, so 3 publishers are complete at 7. Receivers
    // that do not match are left out, as their subscription filters the probes.
    for (bool ready = false; !ready;) {
        for (int p = 0; p < publishers; ++p) {
            // The timestamp stays zero, which is how receive() tells a probe from a real message;
            // the byte after the header names the publisher.
            unsigned char probe[kHeader + 1] = {};
            std::memcpy(probe, &kPrefix, sizeof kPrefix);
            probe[kHeader] = static_cast<unsigned char>(p);
            zmq_send(m_publishers[p], probe, sizeof probe, 0);
        }
        ready = true;
        for (auto& r : m_receivers) ready = ready && (!r->matches || r->seen.load() == all);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The receiver threads close their own sockets before they are joined. zmq_ctx_term blocks until
// all sockets are closed, so it comes last, and zero linger discards unsent messages.
ZmqFanout::~ZmqFanout() {
    m_stop = true;
    for (auto& r : m_receivers) r->thread.join();
    int zero = 0;
    for (void* pub : m_publishers) {
        zmq_setsockopt(pub, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(pub);
    }
    zmq_ctx_term(m_context);
}

namespace {
// ZeroMQ hands a message's buffer from the sending thread to the receiving
// one through its own lock-free pipes, which ThreadSanitizer cannot see (the
// library is not instrumented). These mark that hand-over for it; in other
// builds they are nothing.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRV_BENCH_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VRV_BENCH_TSAN 1
#endif
#ifdef VRV_BENCH_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handedOver(void* buffer) { __tsan_release(buffer); }
void takenOver(void* buffer) { __tsan_acquire(buffer); }
#else
void handedOver(void*) {}
void takenOver(void*) {}
#endif
}  // namespace

void ZmqFanout::receive(Receiver& r) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (!m_stop.load(std::memory_order_relaxed)) {
        // A timeout also lands here and leads back to the m_stop check.
        if (zmq_msg_recv(&msg, r.socket, 0) < 0) continue;
        takenOver(zmq_msg_data(&msg));
        const uint64_t now = nowNs();
        const auto* bytes = static_cast<const unsigned char*>(zmq_msg_data(&msg));
        uint64_t sent = 0;
        if (zmq_msg_size(&msg) >= kHeader) std::memcpy(&sent, bytes + sizeof(uint32_t), sizeof sent);
        // Probes are neither sampled nor counted.
        if (sent == 0) {
            if (zmq_msg_size(&msg) > kHeader) r.seen.fetch_or(1ull << bytes[kHeader]);
            continue;
        }
        const uint64_t i = r.sampled.load(std::memory_order_relaxed);
        if (i < r.samples.size()) {
            r.samples[i] = now - sent;
            // Published after the sample is written, so a reader that acquires this count sees
            // complete entries. The arrival count follows, so delivered() never runs ahead of the
            // samples.
            r.sampled.store(i + 1, std::memory_order_release);
        }
        r.count.fetch_add(1, std::memory_order_release);
    }
    zmq_msg_close(&msg);
    int zero = 0;
    zmq_setsockopt(r.socket, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(r.socket);
}

// A ZeroMQ socket is not thread-safe, so each index belongs to one thread at a time. stampNs must
// not be zero, or the message is taken for a probe.
void ZmqFanout::send(int index, const void* data, size_t size, uint64_t stampNs) {
    zmq_msg_t msg;
    zmq_msg_init_size(&msg, kHeader + size);
    auto* bytes = static_cast<unsigned char*>(zmq_msg_data(&msg));
    std::memcpy(bytes, &kPrefix, sizeof kPrefix);
    std::memcpy(bytes + sizeof kPrefix, &stampNs, sizeof stampNs);
    if (size != 0) std::memcpy(bytes + kHeader, data, size);
    // Must precede the send, after which the receiver may already be using the buffer.
    handedOver(bytes);
    zmq_msg_send(&msg, m_publishers[index], 0);
}

uint64_t ZmqFanout::delivered() const {
    uint64_t sum = 0;
    for (auto& r : m_receivers)
        if (r->matches) sum += r->count.load(std::memory_order_acquire);
    return sum;
}

void ZmqFanout::sample(uint64_t capacity) {
    // Only between rounds, when no message is in flight.
    for (auto& r : m_receivers) {
        // May reallocate the buffer that receive() writes to. A capacity of 0 turns sampling off,
        // while the arrival count carries on.
        r->samples.assign(capacity, 0);
        r->sampled.store(0);
    }
}

std::vector<uint64_t> ZmqFanout::samples() const {
    std::vector<uint64_t> all;
    for (auto& r : m_receivers) {
        const uint64_t n = r->sampled.load(std::memory_order_acquire);
        all.insert(all.end(), r->samples.begin(), r->samples.begin() + n);
    }
    return all;
}

}  // namespace bench
