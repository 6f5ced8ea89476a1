/*
 * Checks Fernet encryption against JSON vectors first, then the key store built on it. The vector
 * tests pass fixed secrets and times to the low-level functions, so results can be compared
 * exactly. The KeyStore tests go through encrypt_api_key and decrypt_api_key, then look at the key
 * file or the settings store directly to see where the key ended up. Each of these gets its own
 * environment and database, because several depend on no key file existing yet.
 */
#include "abacor/vendor_api/key_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/json.h"
#include "abacor/util/time.h"
#include "abacor/vendor_api/fernet.h"
#include "support/temp_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace abacor::vendor_api {
namespace {

using abacor::testing::read_file;
using abacor::testing::TempEnv;
namespace fs = std::filesystem;

// The format's published vectors (tests/fixtures/fernet/README.md).
Json vectors(const std::string& name) {
  std::ifstream in(std::string(ABACOR_SOURCE_DIR) + "/tests/fixtures/fernet/" + name);
  EXPECT_TRUE(in) << name;
  // A function that returns a value cannot use ASSERT, so a missing file yields an empty array and
  // the callers' size checks stop the test.
  return in ? Json::parse(in) : Json::array();
}

std::uint64_t seconds_of(const std::string& iso) {
  const auto t = parse_utc_text(iso);
  EXPECT_TRUE(t) << iso;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
}

TEST(FernetVectors, GenerateGivesThePublishedTokens) {
  const Json cases = vectors("generate.json");
  ASSERT_FALSE(cases.empty());
  for (const Json& v : cases) {
    FernetIv iv{};
    // With the IV and the clock both supplied, encryption is deterministic and the whole token can
    // be compared.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    EXPECT_EQ(fernet_encrypt_at(v["secret"].get<std::string>(), v["src"].get<std::string>(), iv,
                                seconds_of(v["now"].get<std::string>())),
              v["token"].get<std::string>());
  }
}

TEST(FernetVectors, VerifyDecryptsWithAndWithoutAnAge) {
  const Json cases = vectors("verify.json");
  ASSERT_FALSE(cases.empty());
  for (const Json& v : cases) {
    const auto secret = v["secret"].get<std::string>();
    const auto token = v["token"].get<std::string>();
    EXPECT_EQ(fernet_decrypt(secret, token, v["ttl_sec"].get<std::uint64_t>(),
                             seconds_of(v["now"].get<std::string>())),
              v["src"].get<std::string>());
    EXPECT_EQ(fernet_decrypt(secret, token), v["src"].get<std::string>());
  }
}

TEST(FernetVectors, EveryInvalidTokenIsRefused) {
  const Json cases = vectors("invalid.json");
  ASSERT_EQ(cases.size(), 8u);
  for (const Json& v : cases) {
    EXPECT_THROW(fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>(),
                                v["ttl_sec"].get<std::uint64_t>(),
                                seconds_of(v["now"].get<std::string>())),
                 FernetError)
        << v["desc"];
  }
}

TEST(Fernet, Base64IsStrictAndRoundTrips) {
  for (std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00\x01\x80"}) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64url_decode(text), bytes);
  }
  // Bytes FB FF split into the six-bit values 62, 63 and 60, giving the URL-safe characters - and
  // _, then 8 and one pad.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  // Refused in turn: missing padding, padding before the end, the standard alphabet's + and /, a
  // foreign character, missing padding again, stray bits, and padding alone. YR== carries the same
  // byte as YQ==, but R leaves the unused low bits at 0001, so only YQ== is canonical.
  for (const char* bad : {"abc", "ab=c", "a+/=", "ab%=", "YQ", "YR==", "===="}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  const std::string key = generate_fernet_key();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(is_fernet_key(key));
  EXPECT_NE(key, generate_fernet_key());
  EXPECT_THROW(fernet_encrypt("short", "x"), FernetError);
}

// The env_ member is built before SetUp runs, so init_db already works inside the test's
// environment.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { init_db(); }
  static fs::path key_file() { return key_file_path(); }
  TempEnv env_;
};

TEST_F(KeyStore, EmptyKeysStayEmptyWithoutAKey) {
  EXPECT_EQ(encrypt_api_key(""), "");
  EXPECT_EQ(decrypt_api_key(""), "");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(KeyStore, KeysRoundTripThroughAnOwnerOnlyKeyFile) {
  const std::string secret = "sk-测试-0123456789abcdef";
  const std::string a = encrypt_api_key(secret);
  const std::string b = encrypt_api_key(secret);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find(secret), std::string::npos);
  EXPECT_EQ(decrypt_api_key(a), secret);
  EXPECT_EQ(decrypt_api_key(b), secret);

  const std::string key = read_file(key_file());
  EXPECT_TRUE(is_fernet_key(key)) << key;
  // The format's own rules, with the key from the file: any Fernet reader
  // decrypts what the product wrote.
  EXPECT_EQ(fernet_decrypt(key, a, 60, static_cast<std::uint64_t>(std::time(nullptr))), secret);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  // The store holds no key of its own.
  Db db = get_db();
  EXPECT_EQ(get_setting(db, "fernet_key", "absent"), "absent");
}

TEST_F(KeyStore, AnIndependentFernetReaderDecryptsTheTokens) {
  if (std::system("python3 -c 'import cryptography.fernet' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with cryptography not installed";
  }
  const std::string token = encrypt_api_key("sk-independent-check");
  const std::string script =
      "python3 -c \"import sys; from cryptography.fernet import Fernet; "
      "sys.stdout.write(Fernet(open(sys.argv[1]).read().strip().encode()).decrypt(sys.argv[2].encode()).decode())\" '" +
      key_file().string() + "' '" + token + "'";
  FILE* pipe = ::popen(script.c_str(), "r");
  ASSERT_TRUE(pipe);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, n), "sk-independent-check");
}

TEST_F(KeyStore, TamperedOrForeignTokensFail) {
  const std::string token = encrypt_api_key("sk-tamper-0001");
  std::string tampered = token;
  // Character 20 carries bits of byte 15, inside the IV that follows the version byte and eight
  // timestamp bytes. The swap always changes it and stays within the alphabet, so the token still
  // decodes and the signature has to catch it.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decrypt_api_key(tampered), FernetError);
  EXPECT_THROW(decrypt_api_key(fernet_encrypt(generate_fernet_key(), "sk-other")), FernetError);
  EXPECT_THROW(decrypt_api_key("not a token"), FernetError);
}

TEST_F(KeyStore, ALegacyStoreKeyMovesToTheKeyFile) {
  const std::string legacy = generate_fernet_key();
  const std::string old_token = fernet_encrypt(legacy, "sk-legacy-0001");
  {
    Db db = get_db();
    set_setting(db, "fernet_key", legacy);
  }
  // Decrypting is enough to trigger the move. The key must land in the file unchanged, or tokens
  // made before the move would become unreadable.
  EXPECT_EQ(decrypt_api_key(old_token), "sk-legacy-0001");
  EXPECT_EQ(read_file(key_file()), legacy);
  Db db = get_db();
  EXPECT_EQ(get_setting(db, "fernet_key", "absent"), "absent");
}

TEST_F(KeyStore, AnUnusableKeyFileIsAnErrorNeverReplaced) {
  // Replacing an unusable file with a new key would hide the loss of the old one and leave its
  // tokens undecryptable, so the call must fail and leave the contents alone.
  abacor::testing::write_file(key_file(), "not a key");
  EXPECT_THROW(encrypt_api_key("sk-0001"), std::runtime_error);
  EXPECT_EQ(read_file(key_file()), "not a key");
}

TEST_F(KeyStore, ConcurrentFirstEncryptionsCreateOneKey) {
  constexpr int THREADS = 8;
  std::vector<std::string> tokens(THREADS);
  {
    // jthread joins on destruction, so every token is written when this block ends. The vector is
    // sized beforehand and each thread fills only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&tokens, i] { tokens[i] = encrypt_api_key("sk-race-" + std::to_string(i)); });
    }
  }
  const std::string key = read_file(key_file());
  for (int i = 0; i < THREADS; ++i) {
    // A thread that had encrypted with a losing key of its own would produce a token this one key
    // cannot open.
    EXPECT_EQ(fernet_decrypt(key, tokens[i]), "sk-race-" + std::to_string(i));
  }
  // Nothing but the key file and the store is left in the data folder.
  for (const auto& entry : fs::directory_iterator(key_file().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("fernet.key.new"), std::string::npos);
  }
}

}  // namespace
}  // namespace abacor::vendor_api
