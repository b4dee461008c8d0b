// General file helpers (FILE_OPS) and RSA / HMAC-SHA256 / URL-safe Base64 helpers (OpensslUtils).
// All report failure by return value (0 success, -1 failure) and print their messages on standard
// output; none keeps state, so each may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace zelmot::drovik::file_ops {

// Size of an open input stream (seeks to the end and back to the start); -1 when the stream fails.
int64_t stream_size(std::istream& in);

// Size in bytes of the file at `path`, or -1 (with the open-failure line).
int64_t file_size(const std::string& path);

// Reads the whole file into a new array (replacing and freeing `buf`) and its size.
int read_file_text_mode(const std::string& path, std::unique_ptr<char[]>& buf, size_t& size);
int read_file_binary_mode(const std::string& path, std::unique_ptr<char[]>& buf, size_t& size);

// Reads the whole file into `text`.
int read_file_to_text(const std::string& path, std::string& text);

// Reads the whole binary file as elements of T (replacing `buf`); `count` gets the element count.
// The file size must be a multiple of sizeof(T). T: uint8_t, int8_t, int32_t, uint32_t or float.
template <typename T>
int read_binary_file(const std::string& path, std::unique_ptr<T[]>& buf, size_t& count);

// Reads the first `count` elements of T of a binary file into `buf` (room for `count` elements).
template <typename T>
int read_binary_file_head(const std::string& path, T* buf, size_t count);

// Replaces the file's content with `text`.
int write_text_file(const std::string& path, const std::string& text);

// Replaces the file's content with `count` elements of T, in binary mode.
template <typename T>
int write_binary_file(const std::string& path, const T* data, size_t count);

// Replaces the file's content with `size` bytes, in text mode.
int write_text_file(const std::string& path, const char* data, size_t size);

}  // namespace zelmot::drovik::file_ops

namespace zelmot::drovik::openssl_utils {

// RSA with PKCS#1 v1.5 padding. `key_pem` holds a PEM public key (SubjectPublicKeyInfo) or a PEM RSA
// private key. The result goes to `out`, which has room for `out_cap` bytes (at least the key size);
// `out_len` receives its length. 0 or -1.
int rsa_public_encrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                       size_t out_cap, size_t* out_len);
int rsa_private_decrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                        size_t out_cap, size_t* out_len);
int rsa_private_encrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                        size_t out_cap, size_t* out_len);
int rsa_public_decrypt(const uint8_t* in, size_t in_len, const char* key_pem, size_t key_len, uint8_t* out,
                       size_t out_cap, size_t* out_len);

// HMAC-SHA256 of `data` under `key` into `out` (room for `out_cap` >= 32 bytes); 0 or -1.
int hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out,
                size_t out_cap, size_t* out_len);

// URL-safe Base64 ('+' -> '-', '/' -> '_', '=' padding kept) of `in` into `out` with a closing NUL
// (`out_cap` includes it); `out_len` gets the text length. Line breaks every 64 characters only when
// `with_newlines`. 0 or -1.
int base64_url_encode(const uint8_t* in, size_t in_len, char* out, size_t out_cap, size_t* out_len,
                      bool with_newlines = false);

// Decodes URL-safe Base64: first rewrites '-' to '+' and '_' to '/' in `in` itself, then decodes into
// `out` (room for `out_cap` bytes); `out_len` gets the byte count. -1 for empty or undecodable input.
int base64_url_decode(char* in, size_t in_len, uint8_t* out, size_t out_cap, size_t* out_len,
                      bool with_newlines = false);

}  // namespace zelmot::drovik::openssl_utils
