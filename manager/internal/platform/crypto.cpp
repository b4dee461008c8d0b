// MD5 and SHA-256 digests and AES-CFB with a random IV in front (the token file's cipher).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/platform/platform.h"

namespace platform {
namespace {

// Length of the IV in bytes, which is also the AES block size. Every ciphertext produced by
// EncryptAES starts with this many bytes of IV.
constexpr size_t kBlock = 16;

// The key length alone picks the AES variant; for example, a 32-byte key selects AES-256. Any
// other length gives nullptr, which callers report as an invalid key size.
const EVP_CIPHER* cfbCipher(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_cfb128();
        case 24:
            return EVP_aes_192_cfb128();
        case 32:
            return EVP_aes_256_cfb128();
        default:
            return nullptr;
    }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs CFB over `in` with `key` and `iv`; `encrypt` picks the direction.
errs::Result<std::string> cfb(std::string_view in, std::string_view key, std::string_view iv, bool encrypt) {
    const EVP_CIPHER* cipher = cfbCipher(key.size());
    if (!cipher) return errs::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CFB needs no padding, so the output has exactly the input's length and no final step is
    // called.
    std::string out(in.size(), '\0');
    int len = 0;
    bool ok =
        ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) == 1;
    // An empty input skips the update and returns an empty text.
    if (ok && !in.empty()) {
        ok = EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(in),
                              static_cast<int>(in.size())) == 1;
    }
    if (!ok) {
        // Clears OpenSSL's thread error queue so that a later call does not pick up this failure.
        ERR_clear_error();
        return errs::Error("aes cfb failed");
    }
    return out;
}

// The digest of `text` as lower-case hexadecimal digits.
errs::Result<std::string> hexDigest(std::string_view text, const EVP_MD* md, const char* name) {
    // EVP_MAX_MD_SIZE fits any digest; len receives the real size. That is 16 bytes for MD5 and 32
    // for SHA-256, giving 32 and 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr) != 1) {
        ERR_clear_error();
        return errs::Error(std::string(name) + " digest failed");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high nibble comes first; for example, the byte 0xA3 becomes "a3".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

errs::Result<std::string> Md5Str(std::string_view text) { return hexDigest(text, EVP_md5(), "md5"); }

errs::Result<std::string> Sha256Str(std::string_view text) { return hexDigest(text, EVP_sha256(), "sha256"); }

errs::Result<std::string> EncryptAES(std::string_view plaintext, std::string_view key) {
    if (!cfbCipher(key.size()))
        return errs::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    // A fresh random IV on every call makes the same plaintext and key give different ciphertexts.
    std::string iv(kBlock, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(kBlock)) != 1) {
        ERR_clear_error();
        return errs::Error("crypto/rand: reading random bytes failed");
    }
    auto body = cfb(plaintext, key, iv, true);
    if (!body.Ok()) return body.Err();
    // The layout is the 16 IV bytes followed by a body exactly as long as the plaintext.
    return iv + *body;
}

errs::Result<std::string> DecryptAES(std::string_view ciphertext, std::string_view key) {
    if (!cfbCipher(key.size()))
        return errs::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    // Input exactly 16 bytes long passes this check and decrypts to an empty text.
    if (ciphertext.size() < kBlock) return errs::Error("密文太短");
    // Splits the input into the leading IV and the body, matching the layout EncryptAES writes.
    return cfb(ciphertext.substr(kBlock), key, ciphertext.substr(0, kBlock), false);
}

}  // namespace platform
