// A virtual key per test, and OpenSSL helpers to check what the object layer produces.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "kavra/p11_token.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/test/rsa_public.h"
#include "kavra/test/sm2_check.h"
#include "kavra/token_api.h"
#include "objects_test_util.h"

namespace kavra::test {

Pkey NewRsaKey(unsigned bits = 2048);
// The eight components in the order of the key record, big-endian.
std::vector<Bytes> RsaComponents(EVP_PKEY* key);
// A certificate for subject (signed by issuer, or self-signed when issuer is null).
Bytes MakeCertificate(EVP_PKEY* subject, EVP_PKEY* issuer, const char* commonName);

// PKCS#1 v1.5 verification of a signature over message with md.
bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature);
// The block under a PKCS#1 v1.5 signature (what the key signed unchanged).
Bytes RecoverRsa(EVP_PKEY* key, const Bytes& signature);
Bytes HostDigest(const EVP_MD* md, const Bytes& data);

class KeyFixture : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Logs the user in with the factory-default PIN.
    void Login();
    // Counts from now on the requests to the key that start with prefix (hex; empty: all).
    void StartCounting(const std::string& prefixHex = "");
    // Requests counted since StartCounting; stops counting.
    long StopCounting();

    // A certificate object (session or stored) with the given value.
    CK_OBJECT_HANDLE CreateCertificate(const Bytes& der, bool token, bool isPrivate = false, const char* label = "cert");
    // An RSA private key object imported from a host key.
    CK_OBJECT_HANDLE CreateRsaPrivateKey(EVP_PKEY* key, bool token, bool isPrivate, const char* label = "rsa key");
    // Search results of one FindObjectsInit/FindObjects/Final round.
    std::vector<CK_OBJECT_HANDLE> FindAll(const std::vector<CK_ATTRIBUTE>& tmpl, uint32_t slot = 0);

    std::unique_ptr<kavra::test::KeySim> sim_;
    uint32_t slot_ = 0;
};

}  // namespace kavra::test
