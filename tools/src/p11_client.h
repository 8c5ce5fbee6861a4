// A small client of the PKCS#11 module for the command-line tools: loads the module with
// dlopen, and wraps the calls the tools need with errors as exceptions.
#pragma once

#include <kavra/p11_module.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavra::tools {

// A PKCS#11 error with the function's name and the CKR_* value.
class P11Error : public std::runtime_error {
public:
    P11Error(const std::string& what, CK_RV rv);
    CK_RV rv() const { return rv_; }

private:
    CK_RV rv_;
};

// Name of a CKR_* value ("CKR_PIN_INCORRECT"), or its hex form.
std::string RvName(CK_RV rv);

// Where the module is looked for when no path is given: $KAVRA_P11_MODULE, the build
// tree's lib/ next to this program's bin/, the installation directory, then the bare name.
std::string DefaultModulePath();

class P11Client {
public:
    explicit P11Client(const std::string& modulePath);
    ~P11Client();
    P11Client(const P11Client&) = delete;
    P11Client& operator=(const P11Client&) = delete;

    CK_FUNCTION_LIST* f() const { return list_; }
    const std::string& path() const { return path_; }
    void check(CK_RV rv, const char* what) const;

    std::vector<CK_SLOT_ID> slotsWithToken();
    // The slot to use: the given one, or the only slot with a key.
    CK_SLOT_ID pickSlot(long requested);
    std::string tokenLabel(CK_SLOT_ID slot);
    std::string tokenSerial(CK_SLOT_ID slot);

    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, bool readWrite);
    void login(CK_SESSION_HANDLE session, const std::string& pin);

    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ);
    // Reads one attribute; empty when the object does not have it.
    std::vector<uint8_t> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* list_ = nullptr;
    std::string path_;
    bool initialised_ = false;
};

}  // namespace kavra::tools
