#pragma once
// Encipherment of stored vendor API keys. One Fernet key per installation
// lives in the key file "fernet.key" in the data directory, beside the store
// and never inside it, readable and writable by its owner only (mode 0600 on
// POSIX, an owner-only access list on Windows). The key is created on first
// need, at most once: under a process-wide lock, published without ever
// replacing an existing file, so concurrent first encryptions (threads or
// processes) end up with one key. A key that an older store kept in
// app_settings under `fernet_key` is moved to the key file, so its tokens
// keep decrypting.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace abacor::vendor_api {

inline constexpr std::string_view KEY_FILE_NAME = "fernet.key";
inline constexpr std::string_view LEGACY_KEY_SETTING = "fernet_key";

// The key file of the current data directory.
std::filesystem::path key_file_path();

// Empty text stays empty (no key is created for it); otherwise the Fernet
// token of the UTF-8 bytes. Throws std::runtime_error when the key cannot
// be read or saved; the key is then not stored in the clear anywhere.
std::string encrypt_api_key(std::string_view plaintext);

// Empty text stays empty; otherwise the plaintext of the token. No age is
// enforced. Throws FernetError for a token that fails verification (tampered,
// or made with another key), std::runtime_error when the key is unusable.
std::string decrypt_api_key(std::string_view token);

}  // namespace abacor::vendor_api
