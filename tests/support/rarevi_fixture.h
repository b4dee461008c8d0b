// Test helper: device description records enciphered the way the platform writes /etc/opt/quorvi/rarevi.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "internal/platform/platform.h"

namespace drovik_test {

// The description record's JSON text.
inline std::string socRecord(const std::string& cpu, const std::string& plat, const std::string& flavor) {
    return R"({"cpuHardware":")" + cpu + R"(","platform":")" + plat + R"(","flavor":")" + flavor + R"("})";
}

// `plain` as base64 of AES-CBC with PKCS#7 padding under the built-in key and IV, plus a newline.
inline std::string encipherRarevi(const std::string& plain) {
    auto key = platform::CbcKey();
    auto iv = platform::CbcIv();
    const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_128_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
    b64.resize(static_cast<size_t>(len));
    return b64 + "\n";
}

}  // namespace drovik_test
