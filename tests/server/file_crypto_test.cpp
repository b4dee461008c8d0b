// File helpers and the RSA, HMAC-SHA256 and URL-safe Base64 helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_crypto_utils.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace file_crypto_test {

namespace ops = zelmot::drovik::file_ops;
namespace ssl = zelmot::drovik::openssl_utils;
namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = drovik_test::make_temp_dir("drovik_fileops_"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(FileOpsTest, TextAndBinaryRoundTripsReplaceOldContentAndBuffers) {
    const std::string path = dir_ + "/a.txt";
    ASSERT_EQ(ops::write_text_file(path, std::string("first, longer content")), 0);
    ASSERT_EQ(ops::write_text_file(path, std::string("hi\nthere")), 0);  // truncates
    // The first text, "first, longer content", is 21 bytes, so a size of 8 (the bytes of
    // "hi\nthere") shows that nothing of the first write is left.
    EXPECT_EQ(ops::file_size(path), 8);
    std::string text;
    ASSERT_EQ(ops::read_file_to_text(path, text), 0);
    EXPECT_EQ(text, "hi\nthere");

    const std::vector<float> values = {1.5f, -2.0f, 3.25f};
    const std::string bin = dir_ + "/v.bin";
    ASSERT_EQ(ops::write_binary_file(bin, values.data(), values.size()), 0);
    // The buffer starts with a single element. The read is expected to return all three floats and
    // set count to 3, so the caller's old allocation does not limit the result.
    std::unique_ptr<float[]> buf(new float[1]{9.0f});
    size_t count = 0;
    ASSERT_EQ(ops::read_binary_file(bin, buf, count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<float>(buf.get(), buf.get() + count), values);

    float head[2] = {};
    // Reading a head fills a caller array with the first n elements: 2 floats are 8 of the file's
    // 12 bytes, so head[1] is the second value, -2.0f.
    ASSERT_EQ(ops::read_binary_file_head(bin, head, 2), 0);
    EXPECT_EQ(head[1], -2.0f);
    float too_many[4] = {};
    // Asking for 4 floats (16 bytes) from a 12-byte file returns -1 rather than a partial head.
    EXPECT_EQ(ops::read_binary_file_head(bin, too_many, 4), -1);

    std::unique_ptr<int32_t[]> ints;
    const uint8_t odd[3] = {1, 2, 3};
    ASSERT_EQ(ops::write_binary_file(bin, odd, 3), 0);
    EXPECT_EQ(ops::read_binary_file(bin, ints, count), -1);  // 3 bytes are no whole int32
}

TEST_F(FileOpsTest, MissingFileReportsOpenFailure) {
    const std::string path = dir_ + "/missing";
    // Error lines are expected on descriptor 1, standard output, so that descriptor is captured
    // for the checks below.
    drovik_test::capture_fd out(1);
    std::string text = "kept";
    EXPECT_EQ(ops::file_size(path), -1);
    EXPECT_EQ(ops::read_file_to_text(path, text), -1);
    EXPECT_EQ(ops::write_text_file(dir_ + "/no/such/dir", std::string("x")), -1);
    const std::string printed = out.text();
    EXPECT_NE(printed.find("[ERROR] [FILE_OPS] failed to open file(" + path + ")\n"), std::string::npos);
    EXPECT_NE(printed.find("failed to open file(" + dir_ + "/no/such/dir)"), std::string::npos);
    // A failed read leaves the output string unchanged.
    EXPECT_EQ(text, "kept");
}

namespace {

// A fresh 2048-bit key pair in PEM: {public SubjectPublicKeyInfo, private RSA key}.
std::pair<std::string, std::string> make_rsa_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // to_text runs one PEM writer into a memory BIO and copies the bytes out. The copy must come
    // before BIO_free because the data pointer belongs to the BIO.
    auto to_text = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(len));
        BIO_free(bio);
        return text;
    };
    std::string pub = to_text([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
    std::string priv =
        to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    EVP_PKEY_free(key);
    return {pub, priv};
}

}  // namespace

TEST(OpensslUtils, RsaRoundTripsBothWays) {
    const auto [pub, priv] = make_rsa_pem();
    const std::string msg = "model token 42";
    const auto* in = reinterpret_cast<const uint8_t*>(msg.data());
    uint8_t cipher[256];
    uint8_t plain[256];
    size_t clen = 0;
    size_t plen = 0;

    ASSERT_EQ(ssl::rsa_public_encrypt(in, msg.size(), pub.c_str(), pub.size(), cipher, sizeof cipher, &clen),
              0);
    // A 2048-bit key gives ciphertext of the key size in bytes, 256, whatever the message length.
    EXPECT_EQ(clen, 256u);
    ASSERT_EQ(ssl::rsa_private_decrypt(cipher, clen, priv.c_str(), priv.size(), plain, sizeof plain, &plen),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plen), msg);

    ASSERT_EQ(
        ssl::rsa_private_encrypt(in, msg.size(), priv.c_str(), priv.size(), cipher, sizeof cipher, &clen), 0);
    ASSERT_EQ(ssl::rsa_public_decrypt(cipher, clen, pub.c_str(), pub.size(), plain, sizeof plain, &plen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plen), msg);
}

TEST(OpensslUtils, RsaFailuresPrintTheirLines) {
    const auto [pub, priv] = make_rsa_pem();
    // A second, unrelated key pair supplies a private key that cannot decrypt ciphertext made for
    // the first.
    const std::string other_priv = make_rsa_pem().second;
    const uint8_t msg[4] = {1, 2, 3, 4};
    uint8_t cipher[256];
    uint8_t small[16];
    uint8_t plain[256];
    size_t len = 0;
    // The valid ciphertext is made before capture starts, so only the failing calls below reach
    // the captured output.
    ASSERT_EQ(ssl::rsa_public_encrypt(msg, 4, pub.c_str(), pub.size(), cipher, sizeof cipher, &len), 0);

    drovik_test::capture_fd out(1);
    EXPECT_EQ(ssl::rsa_public_encrypt(msg, 4, "junk", 4, cipher, sizeof cipher, &len), -1);
    EXPECT_EQ(ssl::rsa_public_encrypt(msg, 4, priv.c_str(), priv.size(), cipher, sizeof cipher, &len), -1);
    // A 16-byte output buffer is smaller than the 256-byte result, so the call fails.
    EXPECT_EQ(ssl::rsa_public_encrypt(msg, 4, pub.c_str(), pub.size(), small, sizeof small, &len), -1);
    EXPECT_EQ(ssl::rsa_private_decrypt(cipher, 256, other_priv.c_str(), other_priv.size(), plain,
                                       sizeof plain, &len),
              -1);
    const std::string text = out.text();
    EXPECT_NE(text.find("[ERROR] [OpensslUtils] failed to create RSA from key\n"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] [OpensslUtils] RSA_public_encrypt failure\n"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] [OpensslUtils] RSA_private_decrypt failure\n"), std::string::npos);
}

TEST(OpensslUtils, HmacSha256KnownVector) {
    const std::string key = "Jefe";
    const std::string data = "what do ya want for nothing?";
    uint8_t mac[32];
    size_t len = 0;
    ASSERT_EQ(
        ssl::hmac_sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                         reinterpret_cast<const uint8_t*>(data.data()), data.size(), mac, sizeof mac, &len),
        0);
    ASSERT_EQ(len, 32u);
    char hex[65];
    // Each snprintf writes two hex digits and a NUL. The next iteration overwrites that NUL, so
    // one terminator is left at hex[64].
    for (size_t i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    EXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(ssl::hmac_sha256(nullptr, 0, nullptr, 0, mac, 16, &len), -1);
}

TEST(OpensslUtils, Base64UrlEncodeAndDecode) {
    // URL-safe Base64 puts '-' and '_' where standard Base64 has '+' and '/', and keeps '='
    // padding. So 0xfb 0xff, standard "+/8=", becomes "-_8=", and 0x3e 0x3f 0xfe, standard "Pj/+",
    // becomes "Pj_-".
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0xfb, 0xff}, "-_8="},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
        {{0x3e, 0x3f, 0xfe}, "Pj_-"},
    };
    for (const auto& c : cases) {
        char text[64];
        size_t len = 0;
        ASSERT_EQ(ssl::base64_url_encode(c.bytes.data(), c.bytes.size(), text, sizeof text, &len), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(len, strlen(c.text));

        // The decoder gets a mutable copy because it changes its input, as the check below shows.
        std::string in = c.text;
        uint8_t out[64];
        size_t out_len = 0;
        ASSERT_EQ(ssl::base64_url_decode(in.data(), in.size(), out, sizeof out, &out_len), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), c.bytes);
        EXPECT_EQ(in.find_first_of("-_"), std::string::npos);  // rewritten in place
    }
    char tiny[4];
    size_t len = 0;
    const uint8_t four[4] = {1, 2, 3, 4};
    // Four bytes round up to two 3-byte groups, which is 8 characters.
    EXPECT_EQ(ssl::base64_url_encode(four, 4, tiny, sizeof tiny, &len), -1);  // needs 9 with the NUL

    char empty[1] = {0};
    uint8_t out[8];
    EXPECT_EQ(ssl::base64_url_decode(empty, 0, out, sizeof out, &len), -1);
    char junk[] = "!!!!";
    // '!' is in neither alphabet, so the text cannot be decoded.
    EXPECT_EQ(ssl::base64_url_decode(junk, 4, out, sizeof out, &len), -1);
}

}  // namespace file_crypto_test
