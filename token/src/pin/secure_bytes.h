// Byte containers for secrets: the storage is wiped before it is released, also when
// the vector grows, so PINs and key material never linger in freed heap blocks.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kavra {

template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() noexcept = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p) OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

inline SecureBytes MakeSecure(const uint8_t* data, std::size_t length) {
    return data && length ? SecureBytes(data, data + length) : SecureBytes{};
}

// Wipes a fixed-size buffer when the scope ends.
class CWipeOnExit {
public:
    CWipeOnExit(void* p, std::size_t n) : p_(p), n_(n) {}
    ~CWipeOnExit() { OPENSSL_cleanse(p_, n_); }
    CWipeOnExit(const CWipeOnExit&) = delete;
    CWipeOnExit& operator=(const CWipeOnExit&) = delete;

private:
    void* p_;
    std::size_t n_;
};

}  // namespace Kavra
