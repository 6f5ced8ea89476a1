/*
 * Builds and opens Fernet tokens on top of OpenSSL, with its own URL-safe Base64. Encrypting lays
 * out the header, appends the ciphertext, signs everything so far and encodes the whole;
 * decrypting goes the other way and checks the signature before it trusts any field. Both split
 * the key text anew on each call, so no state is shared between calls. Bad keys and tokens raise
 * FernetError, while a failure of OpenSSL itself raises a plain std::runtime_error.
 */
#include "abacor/vendor_api/fernet.h"

#include <chrono>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace abacor::vendor_api {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC_SIZE = 32;
constexpr std::size_t BLOCK = 16;
constexpr std::uint64_t MAX_CLOCK_SKEW = 60;

// The 6-bit value of a character: 'a' gives 26 and '_' gives 63. '=' gives -1 like any foreign
// character, so padding must be cut off first.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct Key {
  std::string signing;
  std::string encryption;
};

Key split_key(std::string_view key) {
  // The size check matters beyond bad input: AES-128 reads 16 key bytes through a bare pointer, so
  // both halves must be full.
  const auto raw = base64url_decode(key);
  if (!raw || raw->size() != 32) throw FernetError("Fernet key must be 32 bytes of URL-safe Base64");
  return {raw->substr(0, 16), raw->substr(16)};
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS #7 padding; `encrypt` false deciphers and returns
// nullopt when the padding is wrong.
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, const unsigned char* iv,
                                   std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), iv,
                                encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-128-CBC initialisation failed");
  }
  // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes of input encipher to 32,
  // and 5 bytes to 16.
  std::string out(in.size() + BLOCK, '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    throw std::runtime_error("AES-128-CBC failed");
  }
  // The final step writes the last block, and when deciphering it also checks the padding. That is
  // a fault of the data, hence nullopt instead of an exception.
  if (EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    if (encrypt) throw std::runtime_error("AES-128-CBC failed");
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // Three bytes become four characters: "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain; the missing ones count as zero bits and '=' fills the group: "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==", T and Q give 12
// bits: one byte "M" and four leftover zero bits. "TR==" leaves 0001 and is refused. Empty text
// decodes to an empty string, not to nullopt.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two '=' are taken as padding; a third stays in the text and fails the alphabet lookup.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int index = alphabet_index(text[i]);
    if (index < 0) return std::nullopt;
    // Old high bits may fall off the top of v; fewer than 8 unread bits are ever carried over, so
    // nothing needed is lost.
    v = (v << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has one reading.
  if (bits > 0 && (v & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string generate_fernet_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes");
  std::string key = base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  // A plain memset on a buffer about to go out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

bool is_fernet_key(std::string_view key) {
  if (key.size() != 44) return false;
  const auto raw = base64url_decode(key);
  // The length alone does not settle it: 44 characters without padding hold 33 bytes.
  return raw && raw->size() == 32;
}

std::string fernet_encrypt(std::string_view key, std::string_view plaintext) {
  FernetIv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return fernet_encrypt_at(key, plaintext, iv, seconds_now());
}

std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext,
                              const FernetIv& iv, std::uint64_t timestamp) {
  const Key k = split_key(key);
  std::string token;
  token += static_cast<char>(VERSION);
  // High byte first: a time stamp of 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    token += static_cast<char>((timestamp >> shift) & 0xFF);
  }
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  // The dereference relies on aes_cbc throwing, never returning nullopt, when it enciphers.
  token += *aes_cbc(true, k.encryption, iv.data(), plaintext);
  // The MAC must come last, since it covers the version, time stamp, IV and ciphertext already in
  // the token.
  token += hmac_sha256(k.signing, token);
  return base64url_encode(token);
}

std::string fernet_decrypt(std::string_view key, std::string_view token,
                           std::optional<std::uint64_t> ttl_seconds, std::uint64_t now) {
  const Key k = split_key(key);
  const auto raw = base64url_decode(token);
  if (!raw) throw FernetError("token is not URL-safe Base64");
  // The least is 25 + 16 + 32 = 73 bytes, as even an empty plaintext is padded to one block. The
  // fixed offsets and the subtraction below depend on this check.
  if (raw->size() < HEADER_SIZE + BLOCK + MAC_SIZE) throw FernetError("token too short");
  if (static_cast<unsigned char>((*raw)[0]) != VERSION) throw FernetError("unknown token version");
  const std::string_view signed_part(raw->data(), raw->size() - MAC_SIZE);
  const std::string expected = hmac_sha256(k.signing, signed_part);
  if (CRYPTO_memcmp(expected.data(), raw->data() + signed_part.size(), MAC_SIZE) != 0) {
    throw FernetError("token signature does not match");
  }
  std::uint64_t timestamp = 0;
  for (std::size_t i = 1; i <= 8; ++i) {
    timestamp = timestamp << 8 | static_cast<unsigned char>((*raw)[i]);
  }
  // With a limit of 60 and now at 1000, time stamps from 940 to 1060 pass. A caller that gives a
  // limit must give now too: its default of 0 makes any current token look like one from the
  // future.
  if (ttl_seconds) {
    if (timestamp > now + MAX_CLOCK_SKEW) throw FernetError("token time stamp lies in the future");
    if (timestamp + *ttl_seconds < now) throw FernetError("token has expired");
  }
  const std::string_view ciphertext = signed_part.substr(HEADER_SIZE);
  if (ciphertext.size() % BLOCK != 0) throw FernetError("token payload is not whole blocks");
  // The IV follows the version byte and the 8 time stamp bytes, hence offset 9.
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
  auto plain = aes_cbc(false, k.encryption, iv, ciphertext);
  if (!plain) throw FernetError("token padding is wrong");
  return *plain;
}

}  // namespace abacor::vendor_api
