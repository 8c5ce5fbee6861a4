// The admin endpoint's protocol. Every message is a 4-byte big-endian body length
// followed by the body; bodies start with the magic "KSA" and a version byte, so a
// client and a service of different versions refuse each other clearly.
//
//   request body: "KSA" version(1) argc(2, BE) { len(4, BE) bytes }*argc   (argv[0] = verb)
//   reply body:   "KSA" version(1) status(1: 0 ok, 1 error) text...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavra::keysim::service::admin {

inline constexpr uint8_t kVersion = 1;
inline constexpr uint32_t kMaxBody = 1u << 20;
inline constexpr uint16_t kMaxArgs = 64;

std::vector<uint8_t> EncodeRequest(const std::vector<std::string>& args);
// nullopt and a reason in `error` when the body is malformed or of another version.
std::optional<std::vector<std::string>> DecodeRequest(std::span<const uint8_t> body, std::string& error);

std::vector<uint8_t> EncodeReply(bool ok, const std::string& text);
bool DecodeReply(std::span<const uint8_t> body, bool& ok, std::string& text);

// Framed message I/O. ReadMessage fails on a body longer than kMaxBody.
bool WriteMessage(int fd, const std::vector<uint8_t>& body);
bool ReadMessage(int fd, std::vector<uint8_t>& body, int timeoutMs);

struct Result {
    bool ok = false;
    std::string text;
};

// Sends one request to the admin endpoint of the service in runtimeDir.
// Throws std::runtime_error when no service answers there.
Result Call(const std::string& runtimeDir, const std::vector<std::string>& args);

}  // namespace kavra::keysim::service::admin
