// The object layer's look at the device service's event stream: every watcher of the
// process reads over one kept connection; a service that started again, however far its
// new stream has come, is a gap for every watcher; a forked child reads on its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"
#include "objects/slot_watch.h"

namespace Kavra {
namespace {

using Changes = std::vector<CSlotWatch::Change>;

// Posts an event about a slot without a key (nothing the service does itself).
void Post(uint32_t slot) {
    _KAVRA_EVENT_INFO event{};
    event.type = KAVRA_EVENT_OBJECTS_CREATED;
    event.slot = slot;
    ASSERT_EQ(0u, KavraT_AppendEventInfo(0, &event));
}

uint32_t Newest() {
    uint32_t offset = 0;
    EXPECT_EQ(0u, KavraT_ContextInitEx(&offset));
    return offset;
}

// Slots of the changes, in the order seen.
std::vector<uint32_t> Slots(const Changes& changes) {
    std::vector<uint32_t> slots;
    for (const auto& c : changes) slots.push_back(c.slot);
    return slots;
}

TEST(SlotWatchTest, AServiceThatStartedAgainIsAGapForEveryWatcher) {
    struct Case {
        const char* what;
        bool newStream;   // the new service starts its offsets at 0 instead of going on
    };
    const Case cases[] = {{"offsets go on from the saved one", false},
                          {"offsets start again and pass the ones read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavra::test::KeySim sim;
        CSlotWatch first, second;
        Changes changes;
        EXPECT_FALSE(first.Poll(changes));
        EXPECT_FALSE(second.Poll(changes));
        for (uint32_t slot = 40; slot < 44; ++slot) Post(slot);
        ASSERT_TRUE(first.Poll(changes));
        ASSERT_TRUE(second.Poll(changes));
        EXPECT_EQ(8u, changes.size());
        const uint32_t read = Newest();

        sim.stop();
        if (c.newStream) sim.forgetEventOffset();
        sim.start();
        // Events of the new stream go past the offset read from the old one.
        while (Newest() <= read + 2) Post(50);
        changes.clear();
        EXPECT_FALSE(first.Poll(changes));
        EXPECT_FALSE(second.Poll(changes));
        // Followed again from here.
        Post(51);
        EXPECT_TRUE(first.Poll(changes));
        EXPECT_TRUE(second.Poll(changes));
        EXPECT_EQ((std::vector<uint32_t>{51, 51}), Slots(changes));
    }
}

TEST(SlotWatchTest, AConnectionTheServiceClosedWhenIdleIsReplacedWithoutAGap) {
    kavra::test::KeySim sim({"--idle-timeout-ms", "100"});
    CSlotWatch watch;
    Changes changes;
    EXPECT_FALSE(watch.Poll(changes));
    const uint64_t connections = CSlotWatch::Connections();
    std::vector<uint32_t> expected;
    // Until the service has closed the kept connection at least once.
    for (uint32_t slot = 60; slot < 80 && CSlotWatch::Connections() == connections; ++slot) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Post(slot);
        expected.push_back(slot);
        EXPECT_TRUE(watch.Poll(changes));
    }
    EXPECT_LT(connections, CSlotWatch::Connections());
    EXPECT_EQ(expected, Slots(changes));
}

TEST(SlotWatchTest, ThreadsLookAtOnceOverOneConnectionAndEachSeesEveryEventInOrder) {
    kavra::test::KeySim sim;
    constexpr int kThreads = 8;
    constexpr uint32_t kEvents = 60;
    std::vector<CSlotWatch> watches(kThreads);
    for (CSlotWatch& w : watches) {
        Changes ignored;
        EXPECT_FALSE(w.Poll(ignored));
    }
    const uint64_t connections = CSlotWatch::Connections();

    std::atomic<bool> posted{false};
    std::vector<Changes> seen(kThreads);
    std::vector<int> gaps(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Looks until one that began after the last event was posted.
            for (;;) {
                const bool last = posted.load();
                if (!watches[t].Poll(seen[t])) ++gaps[t];
                if (last) break;
            }
        });
    }
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kEvents; ++i) {
        Post(100 + i);
        expected.push_back(100 + i);
    }
    posted = true;
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, gaps[t]) << "thread " << t;
        EXPECT_EQ(expected, Slots(seen[t])) << "thread " << t;
    }
    EXPECT_EQ(connections, CSlotWatch::Connections());
}

TEST(SlotWatchTest, AForkedChildReadsOnItsOwnConnectionWhileTheParentGoesOn) {
    kavra::test::KeySim sim;
    CSlotWatch watch;
    Changes changes;
    EXPECT_FALSE(watch.Poll(changes));
    const uint64_t parentConnections = CSlotWatch::Connections();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's first look opens its own connection.
        Changes seen;
        watch.Poll(seen);
        int failures = CSlotWatch::Connections() > parentConnections ? 0 : 1;
        _KAVRA_EVENT_INFO event{};
        event.type = KAVRA_EVENT_OBJECTS_CREATED;
        event.slot = 77;
        failures += KavraT_AppendEventInfo(0, &event) == 0 ? 0 : 1;
        for (int i = 0; i < 200; ++i) failures += watch.Poll(seen) ? 0 : 1;
        failures += Slots(seen) == std::vector<uint32_t>{77} ? 0 : 1;
        ::_exit(failures == 0 ? 0 : 1);
    }
    // The parent looks at the same time, on its own connection: never a gap.
    int gaps = 0;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) gaps += watch.Poll(changes) ? 0 : 1;
    EXPECT_TRUE(watch.Poll(changes));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, gaps);
    EXPECT_EQ((std::vector<uint32_t>{77}), Slots(changes));
    EXPECT_EQ(parentConnections, CSlotWatch::Connections());
}

}  // namespace
}  // namespace Kavra
