// A reference for the signing benchmarks: the least that any service in another process
// can do for one signature of the two signing commands on this machine.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace kavra::bench {

// A forked child on a socket pair that answers the signing environment at once, signs,
// then answers the result command, with no framing, dispatch, store or checks; the parent
// sends both commands and reads both replies. Its share of OpenSSL's in-process rate is the
// ceiling that this machine's process switches and socket calls leave for any service.
class ProtocolFloor {
public:
    ProtocolFloor() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        if (!key) throw std::runtime_error("RSA key generation failed");
        pid_ = ::fork();
        if (pid_ < 0) {
            EVP_PKEY_free(key);
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::close(sv[0]);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
            if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1)
                ::_exit(1);
            uint8_t buf[512], sig[512];
            const uint8_t ok[2] = {0x90, 0x00};
            for (;;) {
                if (::read(sv[1], buf, sizeof(buf)) <= 0 || ::write(sv[1], ok, 2) != 2) ::_exit(0);
                size_t len = sizeof(sig);
                EVP_PKEY_sign(ctx, sig, &len, buf + 8, 32);
                if (::read(sv[1], buf, sizeof(buf)) <= 0 || ::write(sv[1], sig, len) != static_cast<ssize_t>(len))
                    ::_exit(0);
            }
        }
        EVP_PKEY_free(key);
        ::close(sv[1]);
        fd_ = sv[0];
    }
    ProtocolFloor(const ProtocolFloor&) = delete;
    ProtocolFloor& operator=(const ProtocolFloor&) = delete;
    ~ProtocolFloor() {
        ::close(fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    void operator()() {
        uint8_t set[40] = {0xE0, 0x22, 0x41, 0xB6, 0x23, 0x01, 0x02, 0x00};
        const uint8_t pso[5] = {0xE0, 0x2A, 0x9E, 0x9A, 0x00};
        uint8_t reply[600];
        if (::write(fd_, set, sizeof(set)) != sizeof(set) || ::read(fd_, reply, sizeof(reply)) != 2 ||
            ::write(fd_, pso, sizeof(pso)) != sizeof(pso) || ::read(fd_, reply, sizeof(reply)) <= 2)
            throw std::runtime_error("protocol floor exchange failed");
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace kavra::bench
