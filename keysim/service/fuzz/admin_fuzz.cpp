// Admin requests and fault rules from arbitrary bytes: decoded, parsed and applied
// without crashing or reading past the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "admin_protocol.h"
#include "faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kavra::keysim::service;
    std::string error;
    auto args = admin::DecodeRequest(std::span(data, size), error);
    bool ok = false;
    std::string text;
    admin::DecodeReply(std::span(data, size), ok, text);
    if (!args || args->size() < 2) return 0;
    try {
        FaultList list;
        list.add(ParseFaultRule(std::vector<std::string>(args->begin() + 1, args->end())));
        const std::string& req = (*args)[0];
        for (int i = 0; i < 4; ++i)
            list.onRequest(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
        list.describe();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
