// Status words of the key and the framing of its commands: a 4-byte header, the length
// of the data (one byte up to 255, else 00 hi lo) and the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavra/secure_bytes.h"

namespace Kavra {

inline constexpr long kSwOk = 0x9000;
inline constexpr long kSwWaitButton = 0x9001;   // the key waits for its button
inline constexpr long kSwOkConfirmed = 0x900A;  // done after a press of the button
inline constexpr long kSwMore = 0x6100;         // more reply data to fetch
inline constexpr long kSwKeyInUse = 0x6401;

// Writes the length field at `at`: one byte up to 255 (unless extended), else 00 hi lo.
// Returns the bytes written.
inline size_t PutCommandLength(uint8_t* at, size_t length, bool extended = false) {
    if (length <= 255 && !extended) {
        at[0] = static_cast<uint8_t>(length);
        return 1;
    }
    at[0] = 0x00;
    at[1] = static_cast<uint8_t>(length >> 8);
    at[2] = static_cast<uint8_t>(length);
    return 3;
}

// Header + length + data; extended forces the three-byte length.
inline kavra::SecureBytes BuildCommand(const uint8_t header[4], const uint8_t* data, size_t length,
                                       bool extended = false) {
    kavra::SecureBytes cmd(header, header + 4);
    uint8_t field[3];
    cmd.insert(cmd.end(), field, field + PutCommandLength(field, length, extended));
    if (data && length) cmd.insert(cmd.end(), data, data + length);
    return cmd;
}

}  // namespace Kavra
