/*
 * Wraps a dynamically loaded PKCS#11 module for the command-line tools, turning each non-OK CK_RV
 * into an exception. The constructor loads the library, fetches its function list and initialises
 * it, and the destructor finalises and unloads it. Callers then go from slotsWithToken or pickSlot
 * to openSession, login, find and attribute, all through the same function list. Where a failure
 * may only mean the device service is down, that service is checked first so the message says so.
 */
#include "p11_client.h"

#include <dlfcn.h>
#include <kavra/device_service.h>
#include <kavra/settings.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace kavra::tools {

P11Error::P11Error(const std::string& what, CK_RV rv) : std::runtime_error(what + ": " + RvName(rv)), rv_(rv) {}

// Each macro use expands to a case returning the constant's own spelling, so the name always
// matches the value.
std::string RvName(CK_RV rv) {
    switch (rv) {
#define KAVRA_RV(name) \
    case name: return #name;
        KAVRA_RV(CKR_OK)
        KAVRA_RV(CKR_CANCEL)
        KAVRA_RV(CKR_HOST_MEMORY)
        KAVRA_RV(CKR_SLOT_ID_INVALID)
        KAVRA_RV(CKR_GENERAL_ERROR)
        KAVRA_RV(CKR_FUNCTION_FAILED)
        KAVRA_RV(CKR_ARGUMENTS_BAD)
        KAVRA_RV(CKR_ATTRIBUTE_TYPE_INVALID)
        KAVRA_RV(CKR_ATTRIBUTE_VALUE_INVALID)
        KAVRA_RV(CKR_DATA_INVALID)
        KAVRA_RV(CKR_DATA_LEN_RANGE)
        KAVRA_RV(CKR_DEVICE_ERROR)
        KAVRA_RV(CKR_DEVICE_MEMORY)
        KAVRA_RV(CKR_DEVICE_REMOVED)
        KAVRA_RV(CKR_FUNCTION_CANCELED)
        KAVRA_RV(CKR_FUNCTION_NOT_SUPPORTED)
        KAVRA_RV(CKR_KEY_FUNCTION_NOT_PERMITTED)
        KAVRA_RV(CKR_KEY_SIZE_RANGE)
        KAVRA_RV(CKR_MECHANISM_INVALID)
        KAVRA_RV(CKR_OBJECT_HANDLE_INVALID)
        KAVRA_RV(CKR_OPERATION_NOT_INITIALIZED)
        KAVRA_RV(CKR_PIN_INCORRECT)
        KAVRA_RV(CKR_PIN_INVALID)
        KAVRA_RV(CKR_PIN_LEN_RANGE)
        KAVRA_RV(CKR_PIN_LOCKED)
        KAVRA_RV(CKR_SESSION_HANDLE_INVALID)
        KAVRA_RV(CKR_SESSION_READ_ONLY)
        KAVRA_RV(CKR_SIGNATURE_INVALID)
        KAVRA_RV(CKR_TEMPLATE_INCOMPLETE)
        KAVRA_RV(CKR_TOKEN_NOT_PRESENT)
        KAVRA_RV(CKR_USER_NOT_LOGGED_IN)
        KAVRA_RV(CKR_USER_ALREADY_LOGGED_IN)
        KAVRA_RV(CKR_BUFFER_TOO_SMALL)
        KAVRA_RV(CKR_CRYPTOKI_NOT_INITIALIZED)
        KAVRA_RV(CKR_ACTION_PROHIBITED)
#undef KAVRA_RV
        default: {
            char buf[32];
            // Unlisted codes become eight or more hex digits, e.g. 0x150 gives "CKR 0x00000150";
            // the 32-byte buffer holds even a 64-bit value.
            std::snprintf(buf, sizeof buf, "CKR 0x%08lX", rv);
            return buf;
        }
    }
}

std::string DefaultModulePath() {
    // A set but empty variable is ignored and the search goes on.
    if (const char* env = std::getenv("KAVRA_P11_MODULE"); env && *env) return env;
    const std::string name = "libV8P11_ORBA_XJ.so";
    std::error_code ec;
    // The running program's own path, e.g. /opt/k/bin/tool, gives /opt/k/lib/<name> first and then
    // /opt/k/bin/<name>.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const auto& candidate : {self.parent_path().parent_path() / "lib" / name, self.parent_path() / name}) {
            if (std::filesystem::exists(candidate, ec)) return candidate.string();
        }
    }
    const std::string installed = kavra::InstallPath(name);
    if (access(installed.c_str(), F_OK) == 0) return installed;
    // A bare name leaves the search to dlopen's usual library path.
    return name;
}

P11Client::P11Client(const std::string& modulePath) : path_(modulePath) {
    // RTLD_NOW resolves every symbol at load so a broken module fails here, and RTLD_LOCAL keeps
    // its symbols out of later lookups.
    handle_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error("cannot load the PKCS#11 module " + modulePath + ": " + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList) throw std::runtime_error(modulePath + " is not a PKCS#11 module");
    check(getList(&list_), "C_GetFunctionList");
    const CK_RV rv = list_->C_Initialize(nullptr);
    // A failed initialise is blamed on the service only when the service is down; otherwise the
    // code itself is reported below.
    if (rv != CKR_OK && !DeviceServiceRunning()) throw std::runtime_error(DeviceServiceNotRunningText());
    check(rv, "C_Initialize");
    // Set only after success, so the destructor finalises only a module that was initialised.
    initialised_ = true;
}

P11Client::~P11Client() {
    if (initialised_) list_->C_Finalize(nullptr);
    if (handle_) dlclose(handle_);
}

void P11Client::check(CK_RV rv, const char* what) const {
    if (rv != CKR_OK) throw P11Error(what, rv);
}

std::vector<CK_SLOT_ID> P11Client::slotsWithToken() {
    CK_ULONG n = 0;
    // The first call asks only for the count; on failure the vector starts empty.
    CK_RV rv = list_->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> slots(rv == CKR_OK ? n : 0);
    if (rv == CKR_OK && n) rv = list_->C_GetSlotList(CK_TRUE, slots.data(), &n);
    // No key, or no answer: say which, so the user knows whether to start the service
    // or insert a key.
    if ((rv != CKR_OK || n == 0) && !DeviceServiceRunning()) throw std::runtime_error(DeviceServiceNotRunningText());
    check(rv, "C_GetSlotList");
    // Trims to the count the second call reported, which can be lower than the first.
    slots.resize(n);
    return slots;
}

CK_SLOT_ID P11Client::pickSlot(long requested) {
    const auto slots = slotsWithToken();
    if (requested >= 0) {
        for (CK_SLOT_ID s : slots) {
            // A negative request means choose automatically; e.g. requesting 3 with slots {1,3}
            // returns 3, with {1} it throws.
            if (s == static_cast<CK_SLOT_ID>(requested)) return s;
        }
        throw std::runtime_error("no key is inserted in slot " + std::to_string(requested));
    }
    if (slots.empty()) throw std::runtime_error("no key is inserted");
    if (slots.size() > 1) throw std::runtime_error("several keys are inserted: choose one with --slot");
    return slots[0];
}

namespace {
// Token fields are fixed-width and padded, so trailing spaces and NULs are stripped.
std::string Trimmed(const unsigned char* text, size_t size) {
    std::string s(reinterpret_cast<const char*>(text), size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}
}  // namespace

std::string P11Client::tokenLabel(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    check(list_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
    return Trimmed(info.label, sizeof info.label);
}

std::string P11Client::tokenSerial(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    check(list_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
    return Trimmed(info.serialNumber, sizeof info.serialNumber);
}

CK_SESSION_HANDLE P11Client::openSession(CK_SLOT_ID slot, bool readWrite) {
    CK_SESSION_HANDLE h = 0;
    // The serial flag is required for every session; the read-write flag is added only on request.
    check(list_->C_OpenSession(slot, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
          "C_OpenSession");
    return h;
}

void P11Client::login(CK_SESSION_HANDLE session, const std::string& pin) {
    // No PIN: the module's pinpad asks the user for it.
    CK_UTF8CHAR* p = pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    const CK_RV rv = list_->C_Login(session, CKU_USER, p, pin.size());
    // An already logged-in user counts as success, so a second session on the token can log in
    // again.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) throw P11Error("C_Login", rv);
}

std::vector<CK_OBJECT_HANDLE> P11Client::find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ) {
    check(list_->C_FindObjectsInit(session, templ.data(), templ.size()), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> out;
    // Handles come in batches of 32; a full batch may mean more remain, so an exact multiple costs
    // one extra call returning zero.
    CK_OBJECT_HANDLE buf[32];
    CK_ULONG n = 0;
    do {
        const CK_RV rv = list_->C_FindObjects(session, buf, 32, &n);
        if (rv != CKR_OK) {
            // Ends the search before throwing so the session is not left with an active find
            // operation.
            list_->C_FindObjectsFinal(session);
            throw P11Error("C_FindObjects", rv);
        }
        out.insert(out.end(), buf, buf + n);
    } while (n == 32);
    check(list_->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    return out;
}

std::vector<uint8_t> P11Client::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    // The first call only asks for the length; any error or an unavailable length returns empty
    // instead of throwing.
    if (list_->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return {};
    }
    std::vector<uint8_t> value(attr.ulValueLen);
    attr.pValue = value.data();
    check(list_->C_GetAttributeValue(session, object, &attr, 1), "C_GetAttributeValue");
    // The second call may report a shorter length than the buffer, which is trimmed to it.
    value.resize(attr.ulValueLen);
    return value;
}

}  // namespace kavra::tools
