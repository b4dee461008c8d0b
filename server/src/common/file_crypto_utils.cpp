// File helpers (FILE_OPS) and RSA / HMAC-SHA256 / URL-safe Base64 helpers over OpenSSL's libcrypto.
#include "common/file_crypto_utils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <new>

namespace zelmot::drovik::file_ops {

namespace {

void print_open_failure(const std::string& path) {
    printf("[ERROR] [FILE_OPS] failed to open file(%s)\n", path.c_str());
}

// Opens path for reading; false (printed) when it cannot be opened.
bool open_for_reading(std::ifstream& in, const std::string& path, std::ios::openmode mode) {
    // std::ios::in is always added, so callers pass only the extra mode: binary or none for text.
    in.open(path, std::ios::in | mode);
    if (in.is_open()) return true;
    print_open_failure(path);
    return false;
}

void print_alloc_failure(const std::string& path) {
    printf("[ERROR] [FILE_OPS] failed to allocate buf for file(%s)\n", path.c_str());
}

int read_whole(const std::string& path, std::ios::openmode mode, std::unique_ptr<char[]>& buf, size_t& size) {
    std::ifstream in;
    if (!open_for_reading(in, path, mode)) return -1;
    // stream_size leaves the stream at its start, so the read below begins at byte 0.
    const int64_t n = stream_size(in);
    if (n < 0) return -1;
    // One extra byte holds a terminating NUL, so the buffer can be used as a C string. Allocation
    // failure is reported rather than thrown.
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!data) {
        print_alloc_failure(path);
        return -1;
    }
    in.read(data.get(), n);
    // In text mode fewer bytes than the stream size can be read, so size and the NUL position come
    // from gcount rather than n. On any failure buf and size are left as they were.
    const size_t got = static_cast<size_t>(in.gcount());
    data[got] = '\0';
    buf = std::move(data);
    size = got;
    return 0;
}

int write_whole(const std::string& path, std::ios::openmode mode, const char* data, size_t size) {
    // An existing file is truncated; the result reflects only the stream state right after the
    // write.
    std::ofstream out(path, std::ios::out | std::ios::trunc | mode);
    if (!out.is_open()) {
        print_open_failure(path);
        return -1;
    }
    out.write(data, static_cast<std::streamsize>(size));
    return out.good() ? 0 : -1;
}

}  // namespace

int64_t stream_size(std::istream& in) {
    // Measures by seeking to the end and back to the start, so the stream is left ready to read
    // from byte 0; a failed tellg gives -1.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

int64_t file_size(const std::string& path) {
    std::ifstream in;
    if (!open_for_reading(in, path, std::ios::binary)) return -1;
    return stream_size(in);
}

int read_file_text_mode(const std::string& path, std::unique_ptr<char[]>& buf, size_t& size) {
    return read_whole(path, std::ios::openmode{}, buf, size);
}

int read_file_binary_mode(const std::string& path, std::unique_ptr<char[]>& buf, size_t& size) {
    return read_whole(path, std::ios::binary, buf, size);
}

int read_file_to_text(const std::string& path, std::string& text) {
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    if (read_file_text_mode(path, buf, size) != 0) return -1;
    text.assign(buf.get(), size);
    return 0;
}

template <typename T>
int read_binary_file(const std::string& path, std::unique_ptr<T[]>& buf, size_t& count) {
    std::ifstream in;
    if (!open_for_reading(in, path, std::ios::binary)) return -1;
    const int64_t n = stream_size(in);
    // The byte size must be a whole number of elements: a 10-byte file read as int32_t is refused,
    // since 10 % 4 = 2.
    if (n < 0 || static_cast<uint64_t>(n) % sizeof(T) != 0) return -1;
    const size_t elems = static_cast<size_t>(n) / sizeof(T);
    // An empty file still allocates one element so buf is never null on success; count is then 0.
    std::unique_ptr<T[]> data(new (std::nothrow) T[elems == 0 ? 1 : elems]);
    if (!data) {
        print_alloc_failure(path);
        return -1;
    }
    // A short read fails the call and leaves buf and count unchanged.
    if (!in.read(reinterpret_cast<char*>(data.get()), n)) return -1;
    buf = std::move(data);
    count = elems;
    return 0;
}

template <typename T>
int read_binary_file_head(const std::string& path, T* buf, size_t count) {
    std::ifstream in;
    if (!open_for_reading(in, path, std::ios::binary)) return -1;
    // Refuses a count whose byte size would not fit in a streamsize; the file must hold at least
    // count elements, or -1 is returned, though buf may already be partly filled.
    if (count > static_cast<size_t>(std::numeric_limits<std::streamsize>::max()) / sizeof(T)) return -1;
    in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(count * sizeof(T)));
    return in ? 0 : -1;
}

int write_text_file(const std::string& path, const std::string& text) {
    return write_whole(path, std::ios::openmode{}, text.data(), text.size());
}

template <typename T>
int write_binary_file(const std::string& path, const T* data, size_t count) {
    return write_whole(path, std::ios::binary, reinterpret_cast<const char*>(data), count * sizeof(T));
}

int write_text_file(const std::string& path, const char* data, size_t size) {
    return write_whole(path, std::ios::openmode{}, data, size);
}

#define DROVIK_FILE_OPS_INSTANCES(T)                                                      \
    template int read_binary_file<T>(const std::string&, std::unique_ptr<T[]>&, size_t&); \
    template int read_binary_file_head<T>(const std::string&, T*, size_t);                \
    template int write_binary_file<T>(const std::string&, const T*, size_t);
// Binary read and write exist for these five element types only.
DROVIK_FILE_OPS_INSTANCES(uint8_t)
DROVIK_FILE_OPS_INSTANCES(int8_t)
DROVIK_FILE_OPS_INSTANCES(int32_t)
DROVIK_FILE_OPS_INSTANCES(uint32_t)
DROVIK_FILE_OPS_INSTANCES(float)
#undef DROVIK_FILE_OPS_INSTANCES

}  // namespace zelmot::drovik::file_ops

namespace zelmot::drovik::openssl_utils {

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

enum class key_kind { PUBLIC, PRIVATE };

// A base64 filter in front of mem, or null (both freed) when either BIO is missing.
BIO* push_base64(BIO* mem, bool with_newlines) {
    // On failure both BIOs are freed, including mem, so the caller never frees mem itself. On
    // success the returned chain owns mem and one BIO_free_all releases both.
    BIO* b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return nullptr;
    }
    // Without this flag OpenSSL's base64 filter writes a newline after every 64 output characters
    // and expects them when decoding.
    if (!with_newlines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    return BIO_push(b64, mem);
}
enum class rsa_op { ENCRYPT, DECRYPT, SIGN, VERIFY_RECOVER };

pkey_ptr load_key(const char* key_pem, size_t key_len, key_kind kind) {
    // BIO_new_mem_buf takes an int length, so longer keys are refused here.
    if (key_pem == nullptr || key_len > static_cast<size_t>(std::numeric_limits<int>::max())) {
        printf("[ERROR] [OpensslUtils] failed to create keybio\n");
        return {nullptr, EVP_PKEY_free};
    }
    BIO* bio = BIO_new_mem_buf(key_pem, static_cast<int>(key_len));
    if (bio == nullptr) {
        printf("[ERROR] [OpensslUtils] failed to create keybio\n");
        return {nullptr, EVP_PKEY_free};
    }
    EVP_PKEY* key = kind == key_kind::PUBLIC ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)
                                             : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Keys of any type other than RSA are freed and refused. A null key is always returned with
    // its deleter, so callers only test it for null.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        printf("[ERROR] [OpensslUtils] failed to create RSA from key\n");
        return {nullptr, EVP_PKEY_free};
    }
    return {key, EVP_PKEY_free};
}

// One RSA operation with PKCS#1 v1.5 padding; the output must fit in out_cap.
int run_rsa(rsa_op op, key_kind kind, const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len,
            uint8_t* out, size_t out_cap, size_t* out_len, const char* failure_text, bool dump_errors) {
    pkey_ptr key = load_key(key_pem, key_len, kind);
    if (!key) return -1;
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // OpenSSL reads len as the room in out and sets it to the length written, so out_cap must be
    // at least the key's modulus size.
    size_t len = out_cap;
    bool ok = ctx != nullptr && out != nullptr && out_len != nullptr;
    if (ok) {
        switch (op) {
            case rsa_op::ENCRYPT:
                ok = EVP_PKEY_encrypt_init(ctx.get()) > 0;
                break;
            case rsa_op::DECRYPT:
                ok = EVP_PKEY_decrypt_init(ctx.get()) > 0;
                break;
            case rsa_op::SIGN:
                ok = EVP_PKEY_sign_init(ctx.get()) > 0;
                break;
            case rsa_op::VERIFY_RECOVER:
                ok = EVP_PKEY_verify_recover_init(ctx.get()) > 0;
                break;
        }
    }
    // The short-circuit keeps the padding call from running on a null context or after a failed
    // init.
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
    if (ok) {
        switch (op) {
            case rsa_op::ENCRYPT:
                ok = EVP_PKEY_encrypt(ctx.get(), out, &len, in, in_len) > 0;
                break;
            case rsa_op::DECRYPT:
                ok = EVP_PKEY_decrypt(ctx.get(), out, &len, in, in_len) > 0;
                break;
            case rsa_op::SIGN:
                ok = EVP_PKEY_sign(ctx.get(), out, &len, in, in_len) > 0;
                break;
            case rsa_op::VERIFY_RECOVER:
                ok = EVP_PKEY_verify_recover(ctx.get(), out, &len, in, in_len) > 0;
                break;
        }
    }
    // The error stack is dumped to stderr only for the sign and verify-recover paths; it is always
    // cleared so a later call does not see stale errors. out_len is written only on success.
    if (!ok) {
        printf("%s", failure_text);
        if (dump_errors) {
            printf("[ERROR] [OpensslUtils] OpenSSL Error Stack:\n");
            fflush(stdout);
            ERR_print_errors_fp(stderr);
        }
        ERR_clear_error();
        return -1;
    }
    *out_len = len;
    return 0;
}

}  // namespace

int rsa_public_encrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                       size_t out_cap, size_t* out_len) {
    return run_rsa(rsa_op::ENCRYPT, key_kind::PUBLIC, in, in_len, key_pem, key_len, out, out_cap, out_len,
                   "[ERROR] [OpensslUtils] RSA_public_encrypt failure\n", false);
}

int rsa_private_decrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                        size_t out_cap, size_t* out_len) {
    return run_rsa(rsa_op::DECRYPT, key_kind::PRIVATE, in, in_len, key_pem, key_len, out, out_cap, out_len,
                   "[ERROR] [OpensslUtils] RSA_private_decrypt failure\n", false);
}

int rsa_private_encrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                        size_t out_cap, size_t* out_len) {
    // Signing with no message digest set pads the raw input and transforms it with the private
    // key, so in must be short enough for PKCS#1 v1.5 padding with this key.
    return run_rsa(rsa_op::SIGN, key_kind::PRIVATE, in, in_len, key_pem, key_len, out, out_cap, out_len,
                   "[ERROR] [OpensslUtils] RSA_private_encrypt failure\n", true);
}

int rsa_public_decrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                       size_t out_cap, size_t* out_len) {
    // Verify-recover with the public key undoes rsa_private_encrypt and writes the recovered input
    // to out.
    return run_rsa(rsa_op::VERIFY_RECOVER, key_kind::PUBLIC, in, in_len, key_pem, key_len, out, out_cap,
                   out_len, "[ERROR] [OpensslUtils] RSA_public_decrypt failure\n", true);
}

int hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out,
                size_t out_cap, size_t* out_len) {
    // 32 bytes is the SHA-256 output size; a smaller buffer is refused before any work. HMAC takes
    // an int key length, hence the key limit.
    if (out == nullptr || out_len == nullptr || out_cap < 32 ||
        key_len > static_cast<size_t>(std::numeric_limits<int>::max()))
        return -1;
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, data_len, out, &len) == nullptr) return -1;
    *out_len = len;
    return 0;
}

int base64_url_encode(const uint8_t* in, size_t in_len, char* out, size_t out_cap, size_t* out_len,
                      bool with_newlines) {
    if (out == nullptr || out_len == nullptr || in_len > static_cast<size_t>(std::numeric_limits<int>::max()))
        return -1;
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* chain = push_base64(mem, with_newlines);
    if (chain == nullptr) return -1;
    const bool wrote =
        in_len == 0 || BIO_write(chain, in, static_cast<int>(in_len)) == static_cast<int>(in_len);
    const bool flushed = BIO_flush(chain) == 1;
    char* text = nullptr;
    const long text_len = BIO_get_mem_data(mem, &text);
    int rc = -1;
    // The text must be shorter than out_cap to leave room for the NUL.
    if (wrote && flushed && text_len >= 0 && static_cast<size_t>(text_len) < out_cap) {
        for (long i = 0; i < text_len; ++i) {
            const char c = text[i];
            // Only '+' and '/' are mapped; '=' padding is kept, and with with_newlines any
            // newlines are copied unchanged. For example the bytes 0xFB 0xFF encode to "+/8=",
            // output as "-_8=".
            out[i] = c == '+' ? '-' : (c == '/' ? '_' : c);
        }
        out[text_len] = '\0';
        *out_len = static_cast<size_t>(text_len);
        rc = 0;
    }
    BIO_free_all(chain);
    return rc;
}

int base64_url_decode(char* in, size_t in_len, uint8_t* out, size_t out_cap, size_t* out_len,
                      bool with_newlines) {
    if (in == nullptr || in_len == 0 || out == nullptr || out_len == nullptr ||
        in_len > static_cast<size_t>(std::numeric_limits<int>::max()))
        return -1;
    // The caller's buffer is rewritten in place back to the standard alphabet, since the memory
    // BIO only reads it; in is left changed after the call, whatever the result.
    for (size_t i = 0; i < in_len; ++i) {
        if (in[i] == '-')
            in[i] = '+';
        else if (in[i] == '_')
            in[i] = '/';
    }
    // The decoder writes up to 3 bytes per 4 characters; a too-small buffer is refused, not overrun.
    if (out_cap < (in_len / 4 + 1) * 3) return -1;
    BIO* chain = push_base64(BIO_new_mem_buf(in, static_cast<int>(in_len)), with_newlines);
    if (chain == nullptr) return -1;
    const int n = BIO_read(chain, out,
                           static_cast<int>(out_cap > static_cast<size_t>(std::numeric_limits<int>::max())
                                                ? std::numeric_limits<int>::max()
                                                : out_cap));
    BIO_free_all(chain);
    // A read of zero bytes counts as failure too, so text that decodes to nothing returns -1.
    if (n <= 0) return -1;
    *out_len = static_cast<size_t>(n);
    return 0;
}

}  // namespace zelmot::drovik::openssl_utils
