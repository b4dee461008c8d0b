// The enciphered token file: loading (with the older single-token form), saving, upserts and clearing.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/adapter/auth/token_json.h"
#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/strutil/strutil.h"
#include "platform/build_keys.h"

namespace auth {
namespace {

// The set in the file's JSON; nullopt when the text is no such set or holds no entry.
std::optional<StoredTokens> decodeSet(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return std::nullopt;
    StoredTokens set;
    for (auto [key, slot] : {std::pair{"auth", &set.auth}, std::pair{"aiot", &set.aiot}}) {
        const auto* member = convert::Member(j, key);
        if (!member) continue;
        auto token = TokenInfoFromJson(*member);
        if (!token.Ok()) return std::nullopt;
        *slot = *token;
    }
    if (!set.auth && !set.aiot) return std::nullopt;
    return set;
}

}  // namespace

std::string_view TokenFileKey() { return {TARNEL_TOKEN_KEY_BYTES, sizeof(TARNEL_TOKEN_KEY_BYTES) - 1}; }

bool isNoLocalLoginFile(const errs::Error& err) {
    const std::string& m = err.Message();
    return m.find("not found") != std::string::npos || m.find("empty") != std::string::npos;
}

errs::Result<StoredTokens> AuthManager::LoadStoredTokens() {
    struct stat st {};
    if (::stat(tokenPath_.c_str(), &st) != 0 && errno == ENOENT)
        return errs::Error("authentication info not found, please login first");
    auto data = file_util::ReadFile(tokenPath_);
    if (!data.Ok()) return errs::Error::Wrap("failed to read token", data.Err());
    if (data->size() < 2) return errs::Error("token info is empty");
    auto plain = platform::DecryptAES(*data, TokenFileKey());
    if (!plain.Ok()) return errs::Error::Wrap("failed to parse token", plain.Err());

    // A file enciphered with another key deciphers to bytes that are not JSON.
    auto j = convert::ParseJson(*plain);
    if (j.Ok()) {
        if (auto set = decodeSet(*j)) return *set;
        // The older form of the file held the content-server token alone.
        auto bare = TokenInfoFromJson(*j);
        if (bare.Ok() && !strutil::TrimSpace(bare->accessToken).empty())
            return StoredTokens{*bare, std::nullopt};
    }
    return errs::Error("failed to unmarshal stored tokens");
}

errs::Result<StoredTokens> AuthManager::loadStoredTokensOrEmpty() {
    auto set = LoadStoredTokens();
    if (!set.Ok() && isNoLocalLoginFile(set.Err())) return StoredTokens{};
    return set;
}

errs::Error AuthManager::SaveStoredTokens(const StoredTokens& tokens) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (tokens.auth) j["auth"] = TokenInfoToJson(*tokens.auth);
    if (tokens.aiot) j["aiot"] = TokenInfoToJson(*tokens.aiot);
    std::string text = file_util::EncodeJson(j, {2, true, false});
    auto sealed = platform::EncryptAES(text, TokenFileKey());
    if (!sealed.Ok()) return errs::Error::Wrap("failed to encrypt token", sealed.Err());
    // Replaced whole: a login running at the same time, or a full disk, never leaves a cut file behind.
    // In place only where the folder refuses a new file, as the file was always written before.
    if (auto err = file_util::ReplaceFileForcingMode(tokenPath_, *sealed, 0600, /*inPlaceFallback=*/true);
        err.Failed())
        return errs::Error::Wrap("failed to save token", err);
    return {};
}

errs::Error AuthManager::updateStoredTokens(bool mustLoad, const std::function<void(StoredTokens&)>& change) {
    // Read again under the lock, so that a login of the other service that saved meanwhile keeps its entry.
    auto lock = file_util::LockFolderOf(tokenPath_);
    auto set = mustLoad ? LoadStoredTokens() : loadStoredTokensOrEmpty();
    if (!set.Ok()) return set.Err();
    change(*set);
    return SaveStoredTokens(*set);
}

errs::Error AuthManager::UpsertAuthToken(const domain::TokenInfo& token) {
    return updateStoredTokens(false, [&](StoredTokens& set) { set.auth = token; });
}

errs::Error AuthManager::UpsertAiotToken(const domain::TokenInfo& token) {
    return updateStoredTokens(false, [&](StoredTokens& set) { set.aiot = token; });
}

errs::Error AuthManager::SaveToken(const domain::TokenInfo& token) {
    return updateStoredTokens(true, [&](StoredTokens& set) { set.auth = token; });
}

errs::Error AuthManager::SaveAiotToken(const domain::TokenInfo& token) {
    return updateStoredTokens(true, [&](StoredTokens& set) { set.aiot = token; });
}

errs::Result<domain::TokenInfo> AuthManager::LoadToken() {
    auto set = LoadStoredTokens();
    if (!set.Ok()) return set.Err();
    if (!set->auth) return errs::Error("authentication info not found, please login first");
    return *set->auth;
}

errs::Error AuthManager::ClearToken() {
    auto lock = file_util::LockFolderOf(tokenPath_);  // after a save under way, not in its middle
    int rc;
    do {
        rc = ::truncate(tokenPath_.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ENOENT)
        return errs::Error::Wrap("failed to clear token",
                                 file_util::PathError("truncate", tokenPath_, errno));
    return {};
}

}  // namespace auth
