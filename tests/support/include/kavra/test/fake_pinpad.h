// Test support: a fake pinpad daemon on the daemon's socket of the test's runtime
// directory. It speaks the daemon's wire protocol, records every request, answers
// with configured results and, for confirmation requests, polls the passed device
// descriptor with FD 00 00 00 00 as the real daemon's confirmation dialog does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavra/pinpad_types.h"

namespace kavra::test {

struct PinpadRequestRecord {
    tagPinpadDaemonParam request;        // the 257 bytes as received
    bool descriptorPassed = false;       // a descriptor arrived with the request
    bool sigInfoReceived = false;        // kind 204: both signature blocks were read
    std::vector<uint8_t> insRecv;        // signature-display bytes
    std::vector<uint8_t> fontMap;        // font-map bytes
    int polls = 0;                       // key-button polls made for a confirmation
    uint32_t pollResult = 0;             // the last poll's result
    bool replied = false;
    uint32_t reply = 0;                  // the 4-byte result sent, when one was
};

class FakePinpad {
public:
    // Listens on kavra::pinpad::SocketPath() (the current runtime directory).
    FakePinpad();
    explicit FakePinpad(const std::string& socketPath);
    ~FakePinpad();
    FakePinpad(const FakePinpad&) = delete;
    FakePinpad& operator=(const FakePinpad&) = delete;

    // The work number every connection receives first (0: idle; otherwise the client
    // runs the request itself and sends nothing).
    void setWorkNumber(int32_t work);
    // The result of PIN and other replying requests (default 0).
    void setResult(uint32_t result);
    // Runs before a PIN request (FUNC_PINPAD) is answered, as the daemon's dialog would
    // (e.g. another process logging in); its return value, when set, is the result.
    void setOnPinRequest(std::function<std::optional<uint32_t>(const tagPinpadDaemonParam&)> hook);
    // Exact reply payload for every replying request instead of the 4-byte result
    // (e.g. one byte, or a choose-file reply).
    void setReplyBytes(std::optional<std::vector<uint8_t>> bytes);
    // Pause between key-button polls (default 5 ms) and the most polls made.
    void setPolling(std::chrono::milliseconds interval, int maxPolls);

    const std::string& socketPath() const { return path_; }
    std::vector<PinpadRequestRecord> requests() const;
    int connections() const { return connections_.load(); }
    // Waits until n requests were answered or are being answered (false after the
    // timeout); a request is counted before its client can have the answer.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void run();
    void serve(int fd);

    std::string path_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<PinpadRequestRecord> requests_;
    std::atomic<int> connections_{0};
    std::atomic<int32_t> work_{0};
    std::atomic<uint32_t> result_{0};
    std::optional<std::vector<uint8_t>> replyBytes_;
    std::function<std::optional<uint32_t>(const tagPinpadDaemonParam&)> onPin_;
    std::chrono::milliseconds pollInterval_{5};
    int maxPolls_ = 2000;
};

}  // namespace kavra::test
