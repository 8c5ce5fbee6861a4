#include "faults.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kavra::keysim::service {

namespace {

uint32_t ParseCount(const std::string& s, const char* what) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
        throw std::invalid_argument(std::string("bad ") + what + ": " + s);
    return v;
}

std::vector<uint8_t> ParseHex(const std::string& s, const char* what) {
    std::string h;
    for (char c : s)
        if (c != ' ' && c != ':') h.push_back(c);
    if (h.size() % 2 != 0 || h.empty()) throw std::invalid_argument(std::string("bad ") + what + ": " + s);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < h.size(); i += 2) {
        uint8_t b = 0;
        auto [p, ec] = std::from_chars(h.data() + i, h.data() + i + 2, b, 16);
        if (ec != std::errc() || p != h.data() + i + 2)
            throw std::invalid_argument(std::string("bad ") + what + ": " + s);
        out.push_back(b);
    }
    return out;
}

std::string Hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

}  // namespace

std::string FaultRule::describe() const {
    std::string s;
    switch (kind) {
    case Kind::Status: {
        uint8_t b[2] = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
        s = "status " + Hex(b);
        break;
    }
    case Kind::Delay: s = "delay " + std::to_string(delayMs); break;
    case Kind::Drop: s = "drop"; break;
    case Kind::Remove: s = "remove"; break;
    }
    if (!match.empty()) s += " --match " + Hex(match);
    s += " --after " + std::to_string(after) + " --times " + std::to_string(times);
    return s;
}

std::string FaultList::describe() const {
    std::string s;
    for (const auto& r : rules_) s += r.describe() + "\n";
    return s;
}

FaultAction FaultList::onRequest(std::span<const uint8_t> request) {
    FaultAction a;
    bool decided = false;
    for (auto it = rules_.begin(); it != rules_.end();) {
        FaultRule& r = *it;
        bool matches = request.size() >= r.match.size() &&
                       std::equal(r.match.begin(), r.match.end(), request.begin());
        // A rule that would fire after another one has decided the answer waits for
        // the next request.
        if (!matches || (decided && r.kind != FaultRule::Kind::Delay && r.after == 0)) {
            ++it;
            continue;
        }
        if (r.after > 0) {
            --r.after;
            ++it;
            continue;
        }
        switch (r.kind) {
        case FaultRule::Kind::Delay: a.delayMs += r.delayMs; break;
        case FaultRule::Kind::Drop: a.drop = true; decided = true; break;
        case FaultRule::Kind::Remove: a.remove = true; decided = true; break;
        case FaultRule::Kind::Status:
            a.status = true;
            a.sw = r.sw;
            decided = true;
            break;
        }
        if (r.times > 0 && --r.times == 0)
            it = rules_.erase(it);
        else
            ++it;
    }
    return a;
}

FaultRule ParseFaultRule(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("missing fault kind (status|delay|drop|remove|clear)");
    FaultRule r;
    size_t i = 1;
    const std::string& kind = args[0];
    if (kind == "status") {
        if (args.size() < 2) throw std::invalid_argument("status needs a status word, e.g. 6A82");
        auto sw = ParseHex(args[1], "status word");
        if (sw.size() != 2) throw std::invalid_argument("a status word is 2 bytes: " + args[1]);
        r.kind = FaultRule::Kind::Status;
        r.sw = static_cast<uint16_t>((sw[0] << 8) | sw[1]);
        i = 2;
    } else if (kind == "delay") {
        if (args.size() < 2) throw std::invalid_argument("delay needs milliseconds");
        uint32_t ms = ParseCount(args[1], "delay");
        if (ms > 600000) throw std::invalid_argument("delay too long: " + args[1]);
        r.kind = FaultRule::Kind::Delay;
        r.delayMs = static_cast<int>(ms);
        i = 2;
    } else if (kind == "drop") {
        r.kind = FaultRule::Kind::Drop;
    } else if (kind == "remove") {
        r.kind = FaultRule::Kind::Remove;
    } else {
        throw std::invalid_argument("unknown fault kind: " + kind);
    }
    for (; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (i + 1 >= args.size()) throw std::invalid_argument("missing value after " + opt);
        const std::string& val = args[++i];
        if (opt == "--match") {
            r.match = ParseHex(val, "match prefix");
            if (r.match.size() > 16) throw std::invalid_argument("match prefix too long");
        } else if (opt == "--after") {
            r.after = ParseCount(val, "count");
        } else if (opt == "--times") {
            r.times = ParseCount(val, "count");
        } else {
            throw std::invalid_argument("unknown fault option: " + opt);
        }
    }
    return r;
}

}  // namespace kavra::keysim::service
