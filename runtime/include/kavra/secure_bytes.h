// The one byte container for secrets (PINs, keys, decrypted blocks) of every deliverable:
// its storage is wiped before it is released, also when the vector grows, so secrets
// never linger in freed heap blocks. WipeOnExit wipes a fixed buffer when its scope ends.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavra {

inline void SecureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecureBytes MakeSecure(const uint8_t* data, std::size_t length) {
    return data && length ? SecureBytes(data, data + length) : SecureBytes{};
}

// Wipes a buffer it does not own (a stack array) when the scope ends.
class WipeOnExit {
public:
    WipeOnExit(void* p, std::size_t n) noexcept : p_(p), n_(n) {}
    ~WipeOnExit() { SecureWipe(p_, n_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* p_;
    std::size_t n_;
};

}  // namespace kavra
