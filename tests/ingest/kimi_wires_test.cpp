/*
 * Scans recorded wire logs of the two Kimi tools from a temporary home and checks the events
 * stored for each. For one tool the model comes from the configuration or an environment variable;
 * for the other, a usage record names an alias that an earlier request line ties to the real
 * model. Both logs are then extended to show that a later scan adds just the new usage. The rest
 * covers the configuration parser and the choice of home folders.
 */
#include "abacor/ingest/kimi_wires.h"

#include <gtest/gtest.h>

#include "ingest/agent_tool_fixture.h"

namespace abacor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* KIMI_SESSION =
    "kimi/sessions/5d41402abc4b2a76b9719d911017c592/3f0c9a7e-1b2d-4c5e-8f90-a1b2c3d4e5f6";
constexpr const char* KIMI_CODE_SESSION = "sessions/wd_shop_0123456789ab/session_5f2c8e10";

using Kimi = AgentToolHome;

TEST_F(Kimi, CliWiresOfSessionsAndSubAgentsCountEachMessageOnceUnderTheConfiguredModel) {
  place("kimi/sessions", home() / ".kimi" / "sessions");
  place("kimi/config.toml", home() / ".kimi" / "config.toml");
  // One wire of the session and one of its sub-agent; both are stored under a single session id,
  // as checked below.
  EXPECT_EQ(ingest::kimi_wire_files().size(), 2u);
  EXPECT_EQ(scan(), 3);  // the repeated status of chatcmpl-aa2 counts once
  EXPECT_EQ(model_sums("kimi"), "kimi-k2-turbo-preview|3|3000|380|14600|500|\n");
  EXPECT_EQ(skipped_lines("kimi"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT session_id) FROM events WHERE source = 'kimi'"), 1);
  // Wire times are seconds since 1970 and keep their fraction. The line appended below, at
  // 1767400020.0, falls on 00:27:00 of the same day.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'kimi' AND timestamp = "
                   "'2026-01-03T00:26:43.500000+00:00'"),
            1);
  EXPECT_EQ(scan(), 0);

  // config.toml is still in place, so this shows that the variable wins over it. Events stored
  // earlier keep their model, which is why one row is expected.
  env_.set("KIMI_MODEL_NAME", "kimi-k2.6");
  // The fixture path begins with kimi/sessions, which is taken off to get the session's folder
  // below the home. The message id is new, so the status counts.
  append(
      home() / ".kimi" / "sessions" / fs::path(KIMI_SESSION).lexically_relative("kimi/sessions") /
          "wire.jsonl",
      R"({"timestamp":1767400020.0,"message":{"type":"StatusUpdate","payload":{"token_usage":{"input_other":10,"output":2},"message_id":"chatcmpl-aa4"}}})"
      "\n");
  EXPECT_EQ(scan(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE model = 'kimi-k2.6'"), 1);
}

TEST(KimiConfig, TheDefaultModelIsResolvedThroughItsModelTable) {
  struct Case {
    const char* toml;
    std::optional<std::string> model;
  };
  // In order: the default names a table and takes its model; it has no table and stands for
  // itself; there is no default; the key lies in another section and does not count; and a quoted
  // table name with an indented key works, while the provider's own model is ignored.
  const Case cases[] = {
      {"default_model = \"k\"\n[models.k]\nmodel = \"kimi-k2.5\"\n", "kimi-k2.5"},
      {"default_model = 'k' # note\n[models.\"other\"]\nmodel = \"x\"\n", "k"},
      {"[models.k]\nmodel = \"kimi-k2.5\"\n", std::nullopt},
      {"[loop]\ndefault_model = \"not here\"\n", std::nullopt},
      {"default_model = \"k\"\n[models.\"k\"]\nprovider = \"p\"\n  model = "
       "\"kimi-for-coding\"\n[providers.p]\nmodel = \"y\"\n",
       "kimi-for-coding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(ingest::kimi_config_model(c.toml), c.model);
  }
}

TEST_F(Kimi, CodeWiresTakeTheRealModelOfTheRequestEvenAcrossReads) {
  const fs::path kimi_code = home() / ".kimi-code";
  place(std::string("kimi-code/") + KIMI_CODE_SESSION, kimi_code / KIMI_CODE_SESSION);
  EXPECT_EQ(scan(), 3);
  EXPECT_EQ(model_sums("kimi-code"),
            "kimi-k2.5|1|700|80|0|0|\n"  // the sub-agent's own wire
            "kimi-k2.6|2|2500|450|26000|300|\n");
  EXPECT_EQ(skipped_lines("kimi-code"), 1);
  // The session id is the folder name, and the sub-agent's event carries it as well, since all
  // three events match.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'kimi-code' AND project = "
                   "'/home/dev/shop' AND "
                   "session_id = 'session_5f2c8e10'"),
            3);
  EXPECT_EQ(scan(), 0);

  // A request for another model, then its usage in a later scan: the read
  // goes on from the request, so the alias is still known.
  const fs::path wire = kimi_code / KIMI_CODE_SESSION / "agents" / "main" / "wire.jsonl";
  append(
      wire,
      R"({"type":"llm.request","model":"kimi-k3","modelAlias":"default","turnStep":"2.1","time":1767500030000})"
      "\n");
  // A request alone has no usage and stores nothing, but the scan must not lose it.
  EXPECT_EQ(scan(), 0);
  // This record says only "default"; kimi-k3 can come from nowhere but the request read by the
  // scan before.
  append(
      wire,
      R"({"type":"usage.record","model":"default","usage":{"inputOther":50,"output":5,"inputCacheRead":16000},"usageScope":"turn","time":1767500033000})"
      "\n");
  EXPECT_EQ(scan(), 1);
  // The 50 is inputOther alone; the 16000 read from the cache are not added to it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'kimi-code' AND model = 'kimi-k3' "
                   "AND input_tokens = 50"),
            1);
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'kimi-code'"), 4);
}

TEST_F(Kimi, HomesComeFromTheToolsVariablesFirst) {
  const fs::path moved = env_.dir() / "moved";
  place(std::string("kimi-code/") + KIMI_CODE_SESSION, moved / KIMI_CODE_SESSION);
  place(std::string("kimi-code/") + KIMI_CODE_SESSION, home() / ".kimi-code" / KIMI_CODE_SESSION);
  env_.set("KIMI_CODE_HOME", moved.string());
  env_.set("KIMI_SHARE_DIR", (env_.dir() / "share").string());
  // The default home holds a session too, yet it is left out as long as the variable is set.
  EXPECT_EQ(ingest::kimi_code_homes(), std::vector<fs::path>{moved});
  EXPECT_EQ(ingest::kimi_share_dir(), env_.dir() / "share");
  // Two wires from the one session under "moved"; reading the default home as well would give
  // four.
  EXPECT_EQ(ingest::kimi_code_wire_files().size(), 2u);
  // With the variable gone, the default home comes first and the desktop program's folder second.
  env_.set("KIMI_CODE_HOME", std::nullopt);
  const fs::path desktop = roaming() / "kimi-desktop" / "daimon-share" / "daimon" /
                           "runtime" / "kimi-code" / "home";
  fs::create_directories(desktop);
  EXPECT_EQ(ingest::kimi_code_homes(), (std::vector<fs::path>{home() / ".kimi-code", desktop}));
}

}  // namespace
}  // namespace abacor::testing
