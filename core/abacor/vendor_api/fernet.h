#pragma once
// Fernet tokens (the published format, version 0x80): a 32-byte key whose
// first half signs (HMAC-SHA256) and whose second half enciphers
// (AES-128-CBC with PKCS #7 padding); the token is version, big-endian
// seconds, IV, ciphertext and MAC, in URL-safe Base64 with '=' padding, so
// any Fernet implementation reads what this one writes. Pure functions over
// OpenSSL; safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace abacor::vendor_api {

// A token that fails verification: bad Base64, wrong version, too short,
// MAC mismatch, bad padding, or outside its allowed age. The text never
// holds the token or the key.
struct FernetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using FernetIv = std::array<unsigned char, 16>;

// URL-safe Base64 with '=' padding, and its strict reading (nullopt for any
// character outside the alphabet or padding anywhere but at the end).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// A new key: 32 bytes from the system's secure generator, as 44 characters
// of URL-safe Base64. Throws std::runtime_error when no random bytes come.
std::string generate_fernet_key();

// True when `key` is 44 characters of URL-safe Base64 holding 32 bytes.
bool is_fernet_key(std::string_view key);

// The token of `plaintext` under `key` (Base64 text), with a fresh random
// IV and the current time. Throws FernetError for a key that is not a
// Fernet key, std::runtime_error when OpenSSL fails.
std::string fernet_encrypt(std::string_view key, std::string_view plaintext);

// The same with the IV and time stamp given: the deterministic form the
// format's vectors describe.
std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext,
                              const FernetIv& iv, std::uint64_t timestamp);

// The plaintext of `token` under `key`. The MAC is compared in constant
// time before anything is deciphered. With `ttl_seconds`, a token older
// than that at `now` (seconds since 1970) or more than 60 seconds in its
// future is refused too; without it, no age is checked. Throws FernetError.
std::string fernet_decrypt(std::string_view key, std::string_view token,
                           std::optional<std::uint64_t> ttl_seconds = std::nullopt,
                           std::uint64_t now = 0);

}  // namespace abacor::vendor_api
