// Base64 decoding, AES-CBC decryption and PKCS#7 unpadding over OpenSSL.
#include "pkg/encrypt/encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace encrypt {
namespace {

// This is the standard alphabet. The URL-safe '-' and '_' map to -1 and are rejected.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

errs::Error illegalAt(size_t offset) {
    return errs::Error("illegal base64 data at input byte " + std::to_string(offset));
}

// The key length alone picks the AES variant. Any other length yields null, which the caller
// reports as an invalid key size.
const EVP_CIPHER* cbcCipher(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

}  // namespace

errs::Result<std::string> Base64Decode(std::string_view text) {
    // Offsets in errors count the input as given, line breaks included.
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int quads = 0, pad = 0;
    size_t lastOffset = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Line breaks are skipped without moving lastOffset.
        if (c == '\r' || c == '\n') continue;
        lastOffset = i;
        if (c == '=') {
            // Padding only closes the last group: "xx==" or "xxx=".
            if (quads < 2 || ++pad + quads > 4) return illegalAt(i);
            continue;
        }
        int v = base64Value(c);
        // A data character after padding has begun is refused.
        if (v < 0 || pad > 0) return illegalAt(i);
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++quads == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            quads = 0;
        }
    }
    if (quads == 0) return out;
    // An unpadded tail such as "QQ" is refused, at the last byte that is not a line break.
    if (quads + pad != 4) return illegalAt(lastOffset);
    // Shifting in the missing sextets aligns a short group like a full one. For "QQ==": acc is
    // 16<<6|16 = 0x410; shifted by 12 it is 0x410000, giving the single byte 0x41.
    acc <<= 6 * (4 - quads);
    out += static_cast<char>(acc >> 16);
    if (quads == 3) out += static_cast<char>(acc >> 8);
    return out;
}

errs::Result<std::string> PKCS7UnPadding(std::string_view data) {
    if (data.empty()) return errs::Error("invalid PKCS7 padding: empty data");
    // The last byte gives the pad length, which must be between 1 and 16 and no longer than the
    // data.
    auto n = static_cast<unsigned char>(data.back());
    if (n < 1 || n > 16 || n > data.size())
        return errs::Error("invalid PKCS7 padding length: " + std::to_string(n));
    return std::string(data.substr(0, data.size() - n));
}

errs::Result<std::string> AesDecrypt(std::string_view text, std::string_view key, std::string_view iv) {
    auto raw = Base64Decode(text);
    if (!raw.Ok()) return errs::Error::Wrap("base64 decode failed", raw.Err());
    // CBC works on whole 16-byte blocks, and empty input has no padding to remove.
    if (raw->empty() || raw->size() % 16 != 0)
        return errs::Error("invalid ciphertext length " + std::to_string(raw->size()) +
                           " (not a multiple of block size)");
    const EVP_CIPHER* cipher = cbcCipher(key.size());
    if (!cipher) return errs::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    if (iv.size() != 16) return errs::Error("cipher.NewCBCDecrypter: IV length must equal block size");

    // The deleter frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(raw->size(), '\0');
    int outLen = 0;
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLen,
                          reinterpret_cast<const unsigned char*>(raw->data()),
                          static_cast<int>(raw->size())) == 1;
    if (!ok) {
        // Clears OpenSSL's error queue for this thread, so a stale error cannot surface in a later
        // call.
        ERR_clear_error();
        return errs::Error("aes decrypt failed");
    }
    // Keeps only the bytes that the update step wrote.
    plain.resize(static_cast<size_t>(outLen));
    return PKCS7UnPadding(plain);
}

}  // namespace encrypt
