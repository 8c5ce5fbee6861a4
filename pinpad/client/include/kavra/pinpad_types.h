// The pinpad request records and their codes. Both records travel as raw bytes between
// processes (host byte order), so their layout is a wire format. They are packed: read
// multi-byte fields by value; a reference or pointer to one is misaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct _S_KAVRA_PINPADDATA;  // signature information, carried but never read here
struct tagPADKEYINFO;        // passed through the dialogs' entry points, never read

#pragma pack(push, 1)

// One pinpad request as the dialogs see it (248 bytes). Every field starts at zero.
struct tagPADPARAM {
    uint32_t nStructSize = 0;        // 248 in records built by the loader
    uint8_t reserved4[8] = {};
    uint8_t nHint1 = 0;              // filled with a default when zero
    uint8_t nHint2 = 0;
    uint8_t nHint3 = 0;              // 1, set by the loader
    uint8_t nHint4 = 0;              // 7, set by the loader
    uint32_t nSetupFlags = 0;        // key-settings dialog: 0x2|0x8 read, 0x1|0x8 store
    uint32_t bShowResult = 0;
    uint32_t reserved24 = 0;
    uint32_t nPadFlags = 0;          // 2 on PIN requests, 0x200 on key-button confirmations
    uint32_t nWaitLimit = 0;
    uint32_t nUseType = 0;           // PAD_USE_TYPE_* or the confirmation type
    uint8_t bOption = 0;
    uint32_t nUserType = 0;          // 2 = user PIN
    uint32_t nSlotID = 0;
    uint8_t nPinLenLimit1 = 0;
    uint8_t nPinLenLimit2 = 0;
    uint8_t nPinLen = 0;             // out
    uint8_t nNewPinLen = 0;          // out
    uint8_t abPin[64] = {};          // out: the PIN as typed (secret)
    uint8_t abNewPin[64] = {};       // out: the new PIN as typed (secret)
    uint8_t reserved181 = 0;
    uint32_t bConfirmOption = 0;
    uint8_t nRetryCount = 0;
    uint32_t reserved187 = 0;
    uint8_t reserved191[8] = {};
    uint32_t reserved199 = 0;
    uint32_t reserved203 = 0;
    _S_KAVRA_PINPADDATA* pPinpadData = nullptr;  // sender's address space
    uint32_t nDialogParam = 0;
    uint8_t* pbInsRecv = nullptr;    // signature-display bytes (sender's address space)
    uint32_t nInsRecvLen = 0;
    uint8_t* pbFontMap = nullptr;    // font-map bytes (sender's address space)
    uint32_t nFontMapLen = 0;
    uint8_t reserved243[5] = {};
};

// The request sent to the pinpad daemon (257 bytes).
struct tagPinpadDaemonParam {
    tagPADPARAM padParam;
    uint32_t nPadType = 0;           // use type, or the confirmation kind
    uint32_t nFunctionType = 0;      // FUNC_*
    uint8_t bShareSocketFd = 0;      // 1: a descriptor follows the request
};

#pragma pack(pop)

typedef tagPinpadDaemonParam* pPinpadDaemonParam;

static_assert(sizeof(tagPADPARAM) == 248, "tagPADPARAM is a 248-byte wire record");
static_assert(sizeof(tagPinpadDaemonParam) == 257, "tagPinpadDaemonParam is a 257-byte wire record");
static_assert(offsetof(tagPADPARAM, nUseType) == 36 && offsetof(tagPADPARAM, bOption) == 40 &&
                  offsetof(tagPADPARAM, nSlotID) == 45 && offsetof(tagPADPARAM, abPin) == 53 &&
                  offsetof(tagPADPARAM, abNewPin) == 117 && offsetof(tagPADPARAM, bConfirmOption) == 182 &&
                  offsetof(tagPADPARAM, nRetryCount) == 186 && offsetof(tagPADPARAM, pPinpadData) == 207 &&
                  offsetof(tagPADPARAM, pbInsRecv) == 219 && offsetof(tagPADPARAM, pbFontMap) == 231 &&
                  offsetof(tagPADPARAM, nFontMapLen) == 239,
              "tagPADPARAM field offsets");
static_assert(offsetof(tagPinpadDaemonParam, nPadType) == 248 &&
                  offsetof(tagPinpadDaemonParam, nFunctionType) == 252 &&
                  offsetof(tagPinpadDaemonParam, bShareSocketFd) == 256,
              "tagPinpadDaemonParam field offsets");

// Use types (nUseType, and nPadType of PIN requests).
enum : uint32_t {
    PAD_USE_TYPE_VERIFYPIN = 0x100001,
    PAD_USE_TYPE_CHANGEPIN = 0x100002,
    PAD_USE_TYPE_INITDEV = 0x100004,
    PAD_USE_TYPE_SETPIN = 0x100010,
    PAD_USE_TYPE_SETUPUKEY = 0x100012,
    PAD_USE_TYPE_DOWNCLIENT = 0x100014,
    PAD_USE_TYPE_OPENCLIENT = 0x100016,
    PAD_USE_TYPE_OKPROMPT = 0x100018,
    PAD_USE_TYPE_FAILPROMPT = 0x100022,
    PAD_USE_TYPE_REMOVECERTOK = 0x100024,
    PAD_USE_TYPE_REMOVECERTFAIL = 0x100026,
    PAD_USE_TYPE_REMOVECERTCANCEL = 0x100028,
};

// Message kinds (nFunctionType).
enum : uint32_t {
    FUNC_PINPAD = 1,
    FUNC_CONFIRM = 2,
    FUNC_OPEN_WAIT = 3,
    FUNC_CLOSE_WAIT = 4,
    FUNC_CHOOSE_FILE = 5,
    FUNC_CHOOSE_FILE2 = 6,
};

// Confirmation kinds (nPadType of FUNC_CONFIRM requests).
enum : uint32_t {
    CONFIRM_BUTTON = 999,
    CONFIRM_OPEN_KEYSTEAD = 998,
    CONFIRM_SIGN_INFO_FIRST = 201,
    CONFIRM_SIGN_INFO_WITH_DATA = 204,  // carries the signature-display data
    CONFIRM_SIGN_INFO_LAST = 299,
};

namespace kavra::pinpad {

inline constexpr size_t kParamSize = sizeof(tagPADPARAM);
inline constexpr size_t kRequestSize = sizeof(tagPinpadDaemonParam);
inline constexpr size_t kReplyBufferSize = 1024;

// Result codes the protocol itself produces.
inline constexpr uint32_t kResultGeneralFailure = 0xE011FFFF;
inline constexpr uint32_t kResultPollExchangeFailed = 0xA0120008;
inline constexpr uint32_t kResultPollNoButton = 0xA0112002;
inline constexpr uint32_t kResultPollCancel = 0xE011F001;
inline constexpr uint32_t kResultPollTimeout = 0xE011F002;
inline constexpr uint32_t kResultCancelled = 0xFFFFFF9C;

// Default hints of whoever runs a dialog.
inline constexpr uint8_t kHint1Pin = 32, kHint2Pin = 28;
inline constexpr uint8_t kHint1Confirm = 108, kHint2Confirm = 32;

// The 5-byte key-button poll command.
inline constexpr uint8_t kButtonPollCommand[5] = {0xFD, 0x00, 0x00, 0x00, 0x00};

}  // namespace kavra::pinpad
