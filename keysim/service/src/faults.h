// Fault injection on a key endpoint: rules matched against each complete request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavra::keysim::service {

struct FaultRule {
    enum class Kind { Status, Delay, Drop, Remove };
    Kind kind = Kind::Status;
    std::vector<uint8_t> match;   // request prefix (e.g. CLA INS); empty: every request
    uint32_t after = 0;           // matching requests let through before the rule fires
    uint32_t times = 1;           // firings left; 0: unlimited
    uint16_t sw = 0;              // Status: the status word answered
    int delayMs = 0;              // Delay: added before the reply

    std::string describe() const;
};

// What to do with one request.
struct FaultAction {
    int delayMs = 0;
    bool drop = false;
    bool remove = false;
    bool status = false;
    uint16_t sw = 0;
};

class FaultList {
public:
    void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
    void clear() { rules_.clear(); }
    bool empty() const { return rules_.empty(); }
    std::string describe() const;
    // Counts the request against every matching rule and returns what fires.
    FaultAction onRequest(std::span<const uint8_t> request);

private:
    std::vector<FaultRule> rules_;
};

// Parses "status SW | delay MS | drop | remove" with options --match HEX, --after N,
// --times N. Throws std::invalid_argument with a one-line reason.
FaultRule ParseFaultRule(const std::vector<std::string>& args);

}  // namespace kavra::keysim::service
