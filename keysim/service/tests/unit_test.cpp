// Fault rules, the admin message codec and the event stream, without sockets.
#include <gtest/gtest.h>

#include <cstring>

#include "admin_protocol.h"
#include "events.h"
#include "faults.h"

namespace {

using namespace kavra::keysim::service;

TEST(FaultRules, ParseAndFireInOrder) {
    FaultList list;
    // The status rule skips the first matching request (--after 1) and then answers the next two
    // with 6A82 (--times 2).
    list.add(ParseFaultRule({"status", "6a82", "--match", "00 84", "--after", "1", "--times", "2"}));
    // With --times 0 the delay rule stays in the list after the status rule is spent, as the
    // describe check at the end shows.
    list.add(ParseFaultRule({"delay", "30", "--times", "0"}));
    const std::vector<uint8_t> challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    const std::vector<uint8_t> other = {0x00, 0xA4, 0x00, 0x00};

    FaultAction a = list.onRequest(challenge);   // let through once
    EXPECT_FALSE(a.status);
    EXPECT_EQ(a.delayMs, 30);
    // A request that does not match is not counted, so the next two challenges still fire.
    a = list.onRequest(other);
    EXPECT_FALSE(a.status);
    for (int i = 0; i < 2; ++i) {
        a = list.onRequest(challenge);
        EXPECT_TRUE(a.status);
        EXPECT_EQ(a.sw, 0x6A82);
    }
    a = list.onRequest(challenge);   // spent
    EXPECT_FALSE(a.status);
    // The spent status rule is no longer listed, and the delay rule is described with its default
    // --after 0 filled in.
    EXPECT_EQ(list.describe(), "delay 30 --after 0 --times 0\n");
}

TEST(FaultRules, RejectMalformedRules) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"explode"},
        {"status"},
        {"status", "6A"},
        {"status", "6A8Z"},
        {"delay", "-1"},
        {"delay", "999999999"},
        {"drop", "--after"},
        {"drop", "--after", "x"},
        {"drop", "--bogus", "1"},
        {"remove", "--match", "0"},
    };
    // Every entry, from the empty list to an unknown option, must throw invalid_argument; the
    // streamed size tells failing cases apart.
    for (const auto& args : bad) EXPECT_THROW(ParseFaultRule(args), std::invalid_argument) << args.size();
}

TEST(AdminCodec, RoundTrip) {
    // An embedded NUL byte and an empty last item must both survive the round trip unchanged.
    std::vector<std::string> args = {"fault", "1", std::string("a\0b", 3), ""};
    std::string error;
    auto body = admin::EncodeRequest(args);
    auto back = admin::DecodeRequest(body, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, args);
    // Every truncation is refused, never read past.
    for (size_t n = 0; n < body.size(); ++n)
        EXPECT_FALSE(admin::DecodeRequest(std::span(body.data(), n), error)) << n;

    // ok starts true so that the decoded false is seen to be written.
    bool ok = true;
    std::string text;
    ASSERT_TRUE(admin::DecodeReply(admin::EncodeReply(false, "no"), ok, text));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "no");
    // Two bytes alone must not decode as a reply.
    EXPECT_FALSE(admin::DecodeReply(std::vector<uint8_t>{'K', 'S'}, ok, text));
}

TEST(EventStreamTest, StampsKeepsAndFindsTheOldestNewer) {
    EventStream s(8);
    EXPECT_EQ(s.current(), 0u);
    EXPECT_FALSE(s.after(0));
    for (uint32_t i = 1; i <= 20; ++i) EXPECT_EQ(s.postKeyEvent(1, i), i);
    // Reads the four bytes at offset 8 of a record, which these checks expect to hold the second
    // argument given to postKeyEvent.
    auto offsetOf = [](const EventRecord& r) {
        uint32_t v;
        std::memcpy(&v, r.data() + 8, 4);
        return v;
    };
    // Room for eight events means the twenty posts keep stamps 13 to 20 (20 - 8 + 1 = 13), and
    // after(0) yields the oldest of them.
    EXPECT_EQ(offsetOf(*s.after(0)), 13u);   // older ones dropped: the oldest kept
    EXPECT_EQ(offsetOf(*s.after(15)), 16u);
    EXPECT_FALSE(s.after(20));
    // Nothing is newer than the last stamp or than the largest value, so both give nothing.
    EXPECT_FALSE(s.after(0xFFFFFFFF));
    // wait must return nothing when no event is newer than 20, even with a predicate that returns
    // true.
    EXPECT_FALSE(s.wait(20, [] { return true; }, 1));
}

}  // namespace
