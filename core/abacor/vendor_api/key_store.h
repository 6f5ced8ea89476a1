#pragma once
// Encipherment of stored vendor API keys. One Fernet key per installation
// lives in the key file "fernet.key" in the data directory, beside the store
// and never inside it, readable and writable by its owner only (mode 0600 on
// POSIX, an owner-only access list on Windows). The key is created on first
// need, at most once: under a process-wide lock, published without ever
// replacing an existing file, so concurrent first encryptions (threads or
// processes) end up with one key. A key that an older store kept in
// app_settings under `fernet_key` is moved to the key file, so its tokens
// keep decrypting. Only encryption creates a key: a key file that went
// missing leaves the stored tokens as they are, unreadable, until the user
// enters their keys again (a new key is then made for those).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace abacor::vendor_api {

inline constexpr std::string_view KEY_FILE_NAME = "fernet.key";
inline constexpr std::string_view LEGACY_KEY_SETTING = "fernet_key";

// The key file of the current data directory.
std::filesystem::path key_file_path();

// The key file cannot be used: missing (for decryption), unreadable or not
// a Fernet key. what() says which, in Chinese.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty text stays empty (no key is created for it); otherwise the Fernet
// token of the UTF-8 bytes. Throws KeyFileError when the key file exists but
// cannot be read or is no key (it is never replaced), std::runtime_error
// when a new key cannot be saved; the key is then not stored in the clear
// anywhere.
std::string encrypt_api_key(std::string_view plaintext);

// Empty text stays empty; otherwise the plaintext of the token. No age is
// enforced. Throws FernetError for a token that fails verification (tampered,
// or made with another key), KeyFileError when the key file is missing or
// unusable; no key is ever created here.
std::string decrypt_api_key(std::string_view token);

// Why a stored token cannot be decrypted, in the user's words ("保存的密钥
// 无法解密：..."), or nullopt when it can or is empty. Never throws for the
// key file or the token.
std::optional<std::string> unreadable_key_reason(std::string_view token);

// What the user does about it: "请重新输入 API 密钥（<reason>）".
inline constexpr std::string_view REENTER_KEY = "请重新输入 API 密钥";

}  // namespace abacor::vendor_api
