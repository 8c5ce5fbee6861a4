// Shared pieces of the card engine tests: a provisioned key over an in-memory store and
// raw command helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bytes.h"
#include "card.h"
#include "memory_store.h"

namespace kavra::keysim::test {

using card::ByteView;

Bytes H(const std::string& hex);     // hex with optional spaces
std::string HexOf(ByteView v);

struct Reply {
    Bytes data;
    uint16_t sw = 0;
};

class CardFixture : public ::testing::Test {
protected:
    void SetUp() override { make(ProvisionOptions{}); }
    void make(const ProvisionOptions& o);
    Reply send(const Bytes& apdu);
    Reply send(const std::string& hex) { return send(H(hex)); }
    uint16_t sw(const std::string& hex) { return send(hex).sw; }
    // Command with data, short or extended length as needed.
    static Bytes Cmd(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, ByteView data, bool forceExtended = false);
    Bytes challenge(size_t n = 8);
    // Transport-key PIN block: RSA PKCS #1 v1.5 of block || challenge.
    Bytes wrapForKey(ByteView block);
    uint16_t verifyPin(const std::string& pin);
    uint16_t changePin(const std::string& oldPin, const std::string& newPin);
    uint16_t verifyAdmin(uint8_t ref, ByteView key16);
    int userTries();
    void advance(std::chrono::milliseconds d) { now_ += d; }

    ProvisionOptions opts_;
    MemoryKeyStore store_;
    std::unique_ptr<Card> card_;
    std::unique_ptr<Session> session_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace kavra::keysim::test
