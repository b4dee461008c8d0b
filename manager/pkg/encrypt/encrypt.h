// AES-CBC decryption of base64 texts with PKCS#7 unpadding (device description file, ModelScope token).
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace encrypt {

// Decodes standard base64 with padding; line breaks are ignored.
errs::Result<std::string> Base64Decode(std::string_view text);

// Deciphers base64 `text` with AES-CBC (key of 16, 24 or 32 bytes, 16-byte iv) and drops the PKCS#7 padding.
errs::Result<std::string> AesDecrypt(std::string_view text, std::string_view key, std::string_view iv);

// Drops the last n bytes, n being the last byte (1 to 16, at most the length); only that byte is checked.
errs::Result<std::string> PKCS7UnPadding(std::string_view data);

}  // namespace encrypt
