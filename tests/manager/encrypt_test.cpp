// AES-CBC decryption, PKCS#7 unpadding and base64 against vectors made with the openssl command line.
#include "pkg/encrypt/encrypt.h"

#include <gtest/gtest.h>

namespace encrypt_test {

namespace {

// Turns hex text into raw bytes, two digits per byte. A trailing odd digit is dropped because the
// loop only reads whole pairs. For example, "2b7e" gives the bytes 0x2b and 0x7e.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Sixteen bytes, so AES-128. The "bad key size" case below relies on any other length being
// refused.
const std::string kKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
// The IV is sixteen bytes, one AES block, and is shared by every case in both tests.
const std::string kIv = unhex("000102030405060708090a0b0c0d0e0f");

TEST(AesDecrypt, KnownVectors) {
    struct Case {
        const char* name;
        std::string cipherText;
        std::string plain;
    };
    const Case cases[] = {
        {"short text", "4BK7MrLr+Ha5psYrPcgopA==", "hello, device"},
        {"whole block gets a padding block",
         "ZHaFSAB67589JY5cNM3CG94KEmhDbhWUNPwh3jaW2Sg=", "0123456789abcdef"},
        {"line breaks are ignored",
         "0abfxh8fiSJxEAoGcHfIf40veOoXqxJhDODMduNOd9C/8IFvrmF6zrIDeLJOIw6N\n"
         "gn7tg9B17RNyEyjp2zNVnlMPfNPZvBOTBPxGDS3mnkA=\n",
         R"({"cpuHardware":"QCS6490","platform":"SM8550","flavor":"enterprise"})"},
        // Padding bytes "XY\x03" are inconsistent, but only the last byte is examined.
        {"only the last padding byte counts", "sgJWno5voBHA1mwwlkDbNQ==", "abcdefghijklm"},
    };
    // ASSERT_TRUE stops at the first case that fails to decrypt, so later cases go unchecked; the
    // case name in the message tells which one it was.
    for (const auto& c : cases) {
        auto got = encrypt::AesDecrypt(c.cipherText, kKey, kIv);
        ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Message();
        EXPECT_EQ(*got, c.plain) << c.name;
    }
}

TEST(AesDecrypt, Failures) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;
        std::string want;
    };
    const Case cases[] = {
        {"not base64", "4BK7MrLr*Ha5psYrPcgopA==", kKey,
         "base64 decode failed: illegal base64 data at input byte"},
        {"missing padding", "4BK7MrLr+Ha5psYrPcgopA", kKey,
         "base64 decode failed: illegal base64 data at input byte"},
        {"empty", "", kKey, "invalid ciphertext length 0 (not a multiple of block size)"},
        {"not whole blocks", "YWJj", kKey, "invalid ciphertext length 3 (not a multiple of block size)"},
        {"bad key size", "4BK7MrLr+Ha5psYrPcgopA==", "short", "crypto/aes: invalid key size 5"},
        // Last plaintext byte 'Z' (90) is no padding length.
        {"padding length out of range", "79XDH2/K6VplCRTGnxidxQ==", kKey, "invalid PKCS7 padding length: 90"},
    };
    for (const auto& c : cases) {
        auto got = encrypt::AesDecrypt(c.text, c.key, kIv);
        ASSERT_FALSE(got.Ok()) << c.name;
        // Only the prefix is compared, so a message may carry extra detail after it, such as the
        // byte offset in the base64 errors.
        EXPECT_TRUE(got.Err().Message().starts_with(c.want)) << c.name << ": " << got.Err().Message();
    }
}

TEST(PKCS7UnPadding, Rules) {
    EXPECT_EQ(encrypt::PKCS7UnPadding("").Err().Message(), "invalid PKCS7 padding: empty data");
    // The explicit length of 3 keeps the trailing NUL byte, which a plain literal would cut off.
    EXPECT_EQ(encrypt::PKCS7UnPadding(std::string("ab\x00", 3)).Err().Message(),
              "invalid PKCS7 padding length: 0");
    // The data is two bytes long, so a padding length of 3 is more than it holds.
    EXPECT_EQ(encrypt::PKCS7UnPadding("a\x03").Err().Message(), "invalid PKCS7 padding length: 3");
    // Sixteen bytes of 0x10 are one whole padding block, and removing them leaves nothing.
    EXPECT_EQ(encrypt::PKCS7UnPadding(std::string(16, '\x10')).Value(), "");
    // The length 17 is refused even though the data is 17 bytes long, so the check is tighter than
    // the data length alone.
    EXPECT_EQ(encrypt::PKCS7UnPadding(std::string(17, '\x11')).Err().Message(),
              "invalid PKCS7 padding length: 17");
}

TEST(Base64Decode, PaddingForms) {
    EXPECT_EQ(encrypt::Base64Decode("YQ==").Value(), "a");
    EXPECT_EQ(encrypt::Base64Decode("YWI=").Value(), "ab");
    EXPECT_EQ(encrypt::Base64Decode("YWJj").Value(), "abc");
    // Empty input decodes to empty text without error, whereas AesDecrypt refuses it later because
    // of its length of 0.
    EXPECT_EQ(encrypt::Base64Decode("").Value(), "");
    // The bad forms are: too many '=', too few, data after padding, a character after '=', and a
    // lone character.
    for (const char* bad : {"Y===", "YQ=", "YQ==YQ==", "YQ=a", "Y"})
        EXPECT_FALSE(encrypt::Base64Decode(bad).Ok()) << bad;
}

}  // namespace

}  // namespace encrypt_test
