// Fuzzes the token library's reading of the replies of the key and of the device
// service: an input names an operation and gives the replies it receives, one after
// another (reply_ops.h). Whatever the replies, the guarded functions return a result
// code and nothing reads or writes outside its buffers.
#include <cstddef>
#include <cstdint>

#include "fake_device.h"
#include "reply_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kavra::fuzz;
    if (size < kReplyOpHeader) return 0;
    ScriptedReplies replies(data + kReplyOpHeader, size - kReplyOpHeader);
    FakeDevice::Instance().setHandler([&](Endpoint, uint64_t, const Bytes&) { return replies.next(); });
    RunReplyOp(data[0], data + 1);
    FakeDevice::Instance().setHandler({});
    return 0;
}
