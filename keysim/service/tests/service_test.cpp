// The service over its real sockets: control requests, events, key endpoint framing,
// isolation, time-outs, removal, admin verbs and the command-line program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "kavra/test/keysim_fixture.h"
#include "kavra/test/raw_client.h"

namespace {

using kavra::test::KeySim;
using namespace kavra::test;

std::string Control(const KeySim& sim) { return sim.runtimeDir() + "/.CRV_ORBA_XJ.sock"; }
std::string KeyEp(const KeySim& sim, uint32_t slot) {
    return sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock";
}

const Bytes kList = Hex("00 00 02 FF FF");
const Bytes kOpen = Hex("07 00 02 FF FF");
const Bytes kChallenge = Hex("00 84 00 00 08");

Bytes WaitReq(uint32_t offset, bool now) {
    Bytes r = Hex("04 00 09 00 00 00 00");
    r.push_back(now ? 1 : 0);
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(offset >> s));
    return r;
}

uint32_t Host32(const Bytes& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

uint32_t CurrentOffset(const KeySim& sim) {
    Raw c(Control(sim));
    auto r = c.call(kOpen);
    EXPECT_TRUE(r && r->size() == 9) << (r ? ToHex(*r) : "none");
    if (!r || r->size() != 9) return 0;
    return (uint32_t{(*r)[3]} << 24) | (uint32_t{(*r)[4]} << 16) | (uint32_t{(*r)[5]} << 8) | (*r)[6];
}

// An event reply: 04 01 4C record(332) 90 00.
void ExpectEvent(const std::optional<Bytes>& r, uint32_t type, uint32_t offset, uint32_t slot) {
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u + 332 + 2) << ToHex(*r);
    EXPECT_EQ((*r)[0], 0x04);
    EXPECT_EQ((*r)[1], 0x01);
    EXPECT_EQ((*r)[2], 0x4C);
    Bytes rec(r->begin() + 3, r->end() - 2);
    EXPECT_EQ(Host32(rec, 0), type);
    EXPECT_EQ(Host32(rec, 8), offset);
    EXPECT_EQ(Host32(rec, 12), slot);
    EXPECT_EQ(Sw(*r), 0x9000);
}

TEST(ControlEndpoint, ListsKeysAndOpensContext) {
    KeySim sim;
    Raw c(Control(sim));
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.call(kList), Hex("00 00 00 90 00"));
    uint32_t s1 = sim.createAndInsert();
    uint32_t s2 = sim.createAndInsert();
    EXPECT_EQ(s1, 1u);
    EXPECT_EQ(s2, 2u);
    auto r = c.call(kList);   // same connection, second request
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u + 8 + 2);
    EXPECT_EQ(Bytes(r->begin(), r->begin() + 3), Hex("00 00 08"));
    EXPECT_EQ(Host32(*r, 3), 1u);
    EXPECT_EQ(Host32(*r, 7), 2u);
    // Two insertions so far: the context starts at the newest offset.
    EXPECT_EQ(c.call(kOpen), Hex("07 00 04 00 00 00 02 90 00"));

    // The lowest free slot is reused.
    sim.remove(1);
    EXPECT_EQ(sim.createAndInsert(), 1u);
}

TEST(ControlEndpoint, MalformedRequestsGetServiceErrors) {
    KeySim sim;
    struct Case {
        const char* name;
        Bytes req;
        Bytes reply;
    } cases[] = {
        {"unknown type", Hex("33 00 01 00"), Hex("80 10 00 22 FF FF")},
        {"list with a long payload", Hex("00 00 03 FF FF FF"), Hex("80 10 00 04 FF FF")},
        {"wait too short", Hex("04 00 02 00 00"), Hex("80 10 00 04 FF FF")},
        {"post too short", Hex("06 00 04 01 00 00 00"), Hex("80 10 00 04 FF FF")},
        {"empty payload", Hex("07 00 00"), Hex("80 10 00 04 FF FF")},
    };
    Raw c(Control(sim));
    for (const auto& k : cases) EXPECT_EQ(c.call(k.req), k.reply) << k.name;
    // The connection is still usable.
    EXPECT_EQ(c.call(kList), Hex("00 00 00 90 00"));
}

TEST(ControlEndpoint, EventsReachEveryWaiterInOrder) {
    KeySim sim;
    const uint32_t base = CurrentOffset(sim);
    Raw w1(Control(sim)), w2(Control(sim));
    ASSERT_TRUE(w1.send(WaitReq(base, false)));
    ASSERT_TRUE(w2.send(WaitReq(base, false)));
    // A blocked waiter blocks nobody else.
    {
        Raw other(Control(sim));
        EXPECT_EQ(other.call(kList), Hex("00 00 00 90 00"));
        EXPECT_EQ(other.call(WaitReq(base, true)), Hex("08 00 00 90 00"));
    }
    EXPECT_TRUE(w1.silentFor(100));

    uint32_t slot = sim.createAndInsert();
    ExpectEvent(w1.reply(), 1, base + 1, slot);
    ExpectEvent(w2.reply(), 1, base + 1, slot);

    // A posted event is stamped and relayed; zero fields stay as posted.
    Bytes post = Hex("06 01 4C");
    Bytes rec(332, 0);
    rec[0] = 101;
    rec[12] = static_cast<uint8_t>(slot);
    rec[20] = 0xAB;
    post.insert(post.end(), rec.begin(), rec.end());
    {
        Raw p(Control(sim));
        EXPECT_EQ(p.call(post), Hex("06 00 00 90 00"));
    }
    sim.remove(slot);

    // Both waiters read the rest in order from their own offsets.
    for (Raw* w : {&w1, &w2}) {
        auto r = w->call(WaitReq(base + 1, false));
        ExpectEvent(r, 101, base + 2, slot);
        EXPECT_EQ((*r)[3 + 20], 0xAB);
        ExpectEvent(w->call(WaitReq(base + 2, true)), 2, base + 3, slot);
        EXPECT_EQ(w->call(WaitReq(base + 3, true)), Hex("08 00 00 90 00"));
    }
}

TEST(ControlEndpoint, KeepsAtLeastTheLast1024Events) {
    KeySim sim;
    Raw p(Control(sim));
    Bytes post = Hex("06 01 4C");
    post.resize(3 + 332, 0);
    post[3] = 101;
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(p.call(post), Hex("06 00 00 90 00"));
    const uint32_t last = CurrentOffset(sim);
    // The event right after an offset 1023 back is still there.
    ExpectEvent(p.call(WaitReq(last - 1024, true)), 101, last - 1023, 0);
    // A waiter that left while blocked does not disturb the service.
    {
        Raw gone(Control(sim));
        gone.send(WaitReq(last, false));
    }
    EXPECT_EQ(p.call(kList), Hex("00 00 00 90 00"));
}

// At the connection limit a new client takes the place of the connection idle longest:
// clients that connect and send nothing, stop halfway through a request or never read
// their replies cannot keep the others out.
TEST(ControlEndpoint, NewClientIsAnsweredAtTheConnectionLimit) {
    constexpr int kLimit = 6;
    const Bytes flood = [] {
        Bytes b;
        for (int i = 0; i < 20000; ++i) b.insert(b.end(), kOpen.begin(), kOpen.end());
        return b;
    }();
    struct Case {
        const char* name;
        std::function<void(Raw&)> occupy;
        bool endSeen;   // the client sees the end (not hidden behind unread replies)
    } cases[] = {
        {"silent", [](Raw&) {}, true},
        {"half a request", [](Raw& r) { EXPECT_TRUE(r.send(Hex("06 01 4C 00 00 00"))); }, true},
        // More replies than the socket holds: the service waits for the client to read.
        {"replies unread",
         [&flood](Raw& r) { ::send(r.fd(), flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }, false},
    };
    for (const auto& k : cases) {
        KeySim sim({"--max-connections", std::to_string(kLimit)});
        std::vector<std::unique_ptr<Raw>> occupants;
        for (int i = 0; i < kLimit; ++i) {
            occupants.push_back(std::make_unique<Raw>(Control(sim)));
            // Served once, so that each holds its place before the next comes.
            ASSERT_EQ(occupants.back()->call(kList), Hex("00 00 00 90 00")) << k.name;
            k.occupy(*occupants.back());
        }
        Raw fresh(Control(sim));
        EXPECT_EQ(fresh.call(kList), Hex("00 00 00 90 00")) << k.name;
        // The oldest made room.
        if (k.endSeen) {
            EXPECT_TRUE(occupants.front()->closedByPeer()) << k.name;
        }
    }
}

TEST(ControlEndpoint, EventWaitersKeepTheirPlaceAtTheConnectionLimit) {
    KeySim sim({"--max-connections", "3"});
    const uint32_t base = CurrentOffset(sim);
    Raw waiter(Control(sim));
    ASSERT_TRUE(waiter.send(WaitReq(base, false)));
    EXPECT_TRUE(waiter.silentFor(100));
    Raw idle(Control(sim));
    ASSERT_EQ(idle.call(kList), Hex("00 00 00 90 00"));
    // Room for one more; the next takes the idle connection's place, not the waiter's.
    Raw second(Control(sim));
    ASSERT_EQ(second.call(kList), Hex("00 00 00 90 00"));
    Raw third(Control(sim));
    EXPECT_EQ(third.call(kList), Hex("00 00 00 90 00"));
    EXPECT_TRUE(idle.closedByPeer());
    const uint32_t slot = sim.createAndInsert();
    ExpectEvent(waiter.reply(), 1, base + 1, slot);
}

TEST(KeyEndpoint, AnswersCommandsWhateverTheirPieces) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    Raw k(KeyEp(sim, slot));
    auto r = k.call(kChallenge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
    EXPECT_EQ(Sw(*r), 0x9000);

    // A command sent one byte at a time is read whole and answered once.
    Bytes select = Hex("00 A4 00 00 02 A3 12");
    for (uint8_t b : select) {
        ASSERT_TRUE(k.send({b}));
        if (b != select.back()) {
            EXPECT_TRUE(k.silentFor(20));
        }
    }
    EXPECT_EQ(k.reply(), Hex("90 00"));
    // Extended length form of the same data.
    EXPECT_EQ(k.call(Hex("00 D6 00 00 00 00 04 01 02 03 04")), Hex("90 00"));
    EXPECT_EQ(k.call(Hex("00 B0 00 00 04")), Hex("01 02 03 04 90 00"));
    // Service requests and an unknown class.
    EXPECT_EQ(k.call(Hex("11 11 01 00 02 00 00")), Hex("90 00"));
    EXPECT_EQ(k.call(Hex("11 11 00")), Hex("00 02 00 00 90 00"));
    EXPECT_EQ(k.call(Hex("12 34 00 00 00")), Hex("6E 00"));
    EXPECT_EQ(k.call(kChallenge)->size(), 10u);
}

TEST(KeyEndpoint, CountsTheRequestsOfEachKeySinceItsInsertion) {
    KeySim sim;
    const uint32_t a = sim.createAndInsert();
    const uint32_t b = sim.createAndInsert();
    EXPECT_EQ(sim.commands(a), 0u);
    {
        Raw k(KeyEp(sim, a));
        ASSERT_TRUE(k.call(kChallenge));
        ASSERT_TRUE(k.call(Hex("11 11 00")));           // service request on the key endpoint
        ASSERT_TRUE(k.call(Hex("12 34 00 00 00")));     // refused, still answered
    }
    sim.fault(a, {"status", "6A82", "--match", "0084"});
    {
        Raw k(KeyEp(sim, a));
        EXPECT_EQ(k.call(kChallenge), Hex("6A 82"));
    }
    {
        Raw c(Control(sim));                             // control exchanges do not count
        ASSERT_TRUE(c.call(kList));
        ASSERT_TRUE(c.call(kOpen));
    }
    EXPECT_EQ(sim.commands(a), 4u);
    EXPECT_EQ(sim.commands(b), 0u);

    // A removal and a new insertion start again from zero.
    const std::string file = sim.createKey();
    sim.remove(a);
    EXPECT_EQ(sim.insert(file), a);
    EXPECT_EQ(sim.commands(a), 0u);
}

TEST(KeyEndpoint, ServesOneConnectionAtATime) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    Raw a(KeyEp(sim, slot)), b(KeyEp(sim, slot));
    EXPECT_EQ(a.call(Hex("11 11 01 00 00 00 07")), Hex("90 00"));
    ASSERT_TRUE(b.send(Hex("11 11 00")));
    EXPECT_TRUE(b.silentFor(200));   // waits for a to finish
    EXPECT_EQ(a.call(Hex("11 11 01 00 00 00 09")), Hex("90 00"));
    a.close();
    // b sees the state a left, never an interleaving.
    EXPECT_EQ(b.reply(), Hex("00 00 00 09 90 00"));
}

TEST(KeyEndpoint, QueuedClientsKeepTheirTurnPastTheIdleTimeAndMayLeave) {
    // The idle time is far above a's pauses, which a loaded machine may stretch to
    // seconds; a's use of the key lasts past it.
    constexpr auto kIdle = std::chrono::milliseconds(3000);
    KeySim sim({"--idle-timeout-ms", std::to_string(kIdle.count())});
    uint32_t slot = sim.createAndInsert();
    Raw a(KeyEp(sim, slot)), b(KeyEp(sim, slot)), c(KeyEp(sim, slot));
    EXPECT_EQ(a.call(Hex("11 11 01 00 00 00 05")), Hex("90 00"));
    ASSERT_TRUE(b.send(Hex("11 11 00")));
    ASSERT_TRUE(c.send(Hex("11 11 00")));
    // a keeps the key past the idle time: the queued requests wait, they are not dropped.
    const auto queuedAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - queuedAt < kIdle + kIdle / 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto r = a.call(kChallenge);
        ASSERT_TRUE(r) << "the holder lost the key";
        EXPECT_EQ(r->size(), 10u);
        ASSERT_TRUE(c.silentFor(0)) << "a queued client was served while a held the key";
    }
    b.close();   // leaves the queue
    a.close();
    EXPECT_EQ(c.reply(), Hex("00 00 00 05 90 00"));
    // The key is free again for a new connection.
    Raw d(KeyEp(sim, slot));
    EXPECT_EQ(d.call(kChallenge)->size(), 10u);
}

TEST(KeyEndpoint, ManyQueuedClientsEndingAtOnceLeaveTheServiceAnswering) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    Raw holder(KeyEp(sim, slot));
    EXPECT_EQ(holder.call(kChallenge)->size(), 10u);
    // Every queued request is dropped when its turn comes: the hand-over runs through them
    // all at once when the holder leaves.
    sim.fault(slot, {"drop", "--match", "0084", "--times", "0"});
    std::vector<std::unique_ptr<Raw>> waiting;
    for (int i = 0; i < 600; ++i) {
        waiting.push_back(std::make_unique<Raw>(KeyEp(sim, slot)));
        ASSERT_TRUE(waiting.back()->send(kChallenge));
    }
    holder.close();
    for (auto& w : waiting) EXPECT_TRUE(w->closedByPeer());
    sim.fault(slot, {"clear"});
    Raw after(KeyEp(sim, slot));
    EXPECT_EQ(after.call(kChallenge)->size(), 10u);
}

TEST(KeyEndpoint, IdleHolderIsClosedAfterTheTimeOut) {
    KeySim sim({"--idle-timeout-ms", "300"});
    uint32_t slot = sim.createAndInsert();
    Raw a(KeyEp(sim, slot)), b(KeyEp(sim, slot));
    EXPECT_EQ(a.call(kChallenge)->size(), 10u);
    ASSERT_TRUE(b.send(Hex("11 11 00")));
    // a stays idle: the service closes it and b gets the key.
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(Sw(*r), 0x9000);
    EXPECT_TRUE(a.closedByPeer());
    // A request that never completes is dropped after the time-out too.
    Raw c(KeyEp(sim, slot));
    ASSERT_TRUE(c.send(Hex("00 D6 00 00 10 01")));
    EXPECT_TRUE(c.closedByPeer());
}

// The holder's idle time counts from its last answer: a command that takes the service
// longer than the idle time does not cost the waiting client its key.
TEST(KeyEndpoint, HolderIdleTimeStartsWhenItIsAnswered) {
    KeySim sim({"--idle-timeout-ms", "2000"});
    uint32_t slot = sim.createAndInsert();
    sim.fault(slot, {"delay", "4500", "--match", "0084", "--times", "1"});
    Raw a(KeyEp(sim, slot));
    auto r = a.call(kChallenge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
    // Asked again at once: still the holder.
    r = a.call(kChallenge);
    ASSERT_TRUE(r) << "the holder was closed right after its slow answer";
    EXPECT_EQ(r->size(), 10u);
}

TEST(KeyEndpoint, RemovedKeyAnswersEveryRequestWithTheRemovedError) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    Raw holder(KeyEp(sim, slot)), waiter(KeyEp(sim, slot));
    EXPECT_EQ(holder.call(kChallenge)->size(), 10u);
    ASSERT_TRUE(waiter.send(kChallenge));
    EXPECT_TRUE(waiter.silentFor(100));
    sim.remove(slot);
    const Bytes removed = Hex("80 10 00 2E FF FF");
    EXPECT_EQ(waiter.reply(), removed);
    EXPECT_EQ(holder.call(kChallenge), removed);
    EXPECT_EQ(holder.call(Hex("11 11 00")), removed);
    struct stat st {};
    EXPECT_NE(::stat(KeyEp(sim, slot).c_str(), &st), 0) << "the endpoint is gone";
    EXPECT_FALSE(Raw(KeyEp(sim, slot)).connected());
}

TEST(KeyEndpoint, ManyClientsAtOnce) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    std::vector<std::future<int>> clients;
    for (int t = 0; t < 24; ++t) {
        clients.push_back(std::async(std::launch::async, [&sim, slot, t] {
            int good = 0;
            for (int i = 0; i < 10; ++i) {
                if (t % 2) {
                    Raw k(KeyEp(sim, slot));
                    auto r = k.call(kChallenge);
                    good += r && r->size() == 10 && Sw(*r) == 0x9000;
                } else {
                    Raw c(Control(sim));
                    good += c.call(kList).has_value();
                }
            }
            return good;
        }));
    }
    for (auto& f : clients) EXPECT_EQ(f.get(), 10);
}

TEST(KeyEndpoint, RefusesRequestsLongerThanTheLimit) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    {
        // A flood of bytes past the largest request size is answered (unknown class) or
        // ends the connection; either way the service goes on.
        Raw k(KeyEp(sim, slot));
        Bytes flood(70000, 0x12);
        k.send(flood);
        bool endedOrAnswered = k.reply().has_value() || k.closedByPeer();
        EXPECT_TRUE(endedOrAnswered);
    }
    {
        // An extended length that claims more than a request may hold.
        Raw k(KeyEp(sim, slot));
        Bytes big = Hex("00 D6 00 00 00 FF FF");
        big.resize(big.size() + 65535 + 10, 0x11);
        k.send(big);
        bool endedOrAnswered = k.reply().has_value() || k.closedByPeer();
        EXPECT_TRUE(endedOrAnswered);
    }
    Raw again(KeyEp(sim, slot));
    auto r = again.call(kChallenge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
}

}  // namespace
