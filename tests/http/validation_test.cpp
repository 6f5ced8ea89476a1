/*
 * Feeds requests built in memory to a Validator and looks at the values it reads and the errors it
 * reports. A bad field does not throw when it is read; its failure is kept until check() raises
 * them together as one HttpError. A caller must therefore make all its reads first and call
 * check() before using the values.
 */
#include "abacor/http/validation.h"

#include <gtest/gtest.h>

#include "abacor/http/errors.h"

namespace abacor::http {
namespace {

Request with(const std::string& body, Params params = {}) {
  Request r;
  r.body = body;
  r.params = std::move(params);
  return r;
}

// The read runs outside the try, so a reader that threw by itself would fail the test. Without a
// throw the result is an empty array, which the size assertions then catch.
Json failures(const std::function<void(Validator&)>& read, const Request& req) {
  Validator v(req);
  read(v);
  try {
    v.check();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422);
    return e.detail;
  }
  return Json::array();
}

TEST(Validation, ListsEveryFailingField) {
  const auto req = with(R"({"rate": 0, "ratio": 1.5, "name": "x"})",
                        {{"days", "400"}, {"limit", "abc"}});
  const Json detail = failures(
      [](Validator& v) {
        v.body_number("rate", std::nullopt, {.gt = 0});
        v.body_number("ratio", std::nullopt, {.ge = 0, .le = 1});
        v.body_string("name", std::nullopt);
        v.body_number("missing", std::nullopt);
        v.query_int("days", 30, {.ge = 1, .le = 365});
        v.query_int("limit", 10);
      },
      req);
  // Six reads, five failures, in the order of the calls: name is valid and adds nothing.
  ASSERT_EQ(detail.size(), 5u);
  EXPECT_EQ(detail[0]["loc"], Json::array({"body", "rate"}));
  EXPECT_EQ(detail[1]["loc"], Json::array({"body", "ratio"}));
  EXPECT_EQ(detail[2]["loc"], Json::array({"body", "missing"}));
  EXPECT_EQ(detail[2]["type"], "value_error.missing");
  EXPECT_EQ(detail[3]["loc"], Json::array({"query", "days"}));
  EXPECT_EQ(detail[4]["loc"], Json::array({"query", "limit"}));
}

TEST(Validation, AcceptsValidInputAndDefaults) {
  const auto req = with(R"({"rate": "7.1", "n": 3, "flag": true})", {{"days", "7"}});
  Validator v(req);
  // A number sent as text is accepted where a number is asked for.
  EXPECT_EQ(v.body_number("rate", std::nullopt, {.gt = 0}), 7.1);
  EXPECT_EQ(v.body_int("n", std::nullopt), 3);
  EXPECT_TRUE(v.body_bool("flag", false));
  EXPECT_EQ(v.body_optional_number("absent"), std::nullopt);
  EXPECT_EQ(v.query_int("days", 30, {.ge = 1}), 7);
  EXPECT_EQ(v.query_int("other", 30), 30);
  EXPECT_NO_THROW(v.check());
}

TEST(Validation, BodyThatIsNotAnObjectFails) {
  // None of these has fields to blame, so the location is the body alone.
  for (const char* body : {"", "[1]", "{broken", "42"}) {
    const Json detail = failures([](Validator& v) { v.body(); }, with(body));
    ASSERT_EQ(detail.size(), 1u) << body;
    EXPECT_EQ(detail[0]["loc"], Json::array({"body"}));
  }
}

}  // namespace
}  // namespace abacor::http
