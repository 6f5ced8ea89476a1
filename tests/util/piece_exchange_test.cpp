#include "abacor/util/piece_exchange.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace abacor {
namespace {

struct Piece {
  int n = 0;
  bool last = false;
};

TEST(PieceExchange, BegunFilesComeFirstAndACommitPointNeverSplitsAFile) {
  PieceExchange<Piece> ex(2, 8);
  ASSERT_TRUE(ex.push(0, {1, false}));
  ASSERT_TRUE(ex.push(1, {10, true}));
  std::size_t file = 9;
  auto p = ex.pop(file, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(file, 0u);
  EXPECT_TRUE(ex.any_begun());
  // Only begun files or whole ones: file 1 is whole, so it may come.
  p = ex.pop(file, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(file, 1u);
  EXPECT_TRUE(ex.any_begun());
  ASSERT_TRUE(ex.push(0, {2, true}));
  p = ex.pop(file, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->n, 2);
  EXPECT_FALSE(ex.any_begun());
  // Every file done: nothing more, without waiting.
  EXPECT_FALSE(ex.pop(file, false));
}

TEST(PieceExchange, BegunOnlyWithNothingBegunAnswersAtOnceAndCloseEndsWaits) {
  PieceExchange<Piece> ex(1, 1);
  std::size_t file = 0;
  EXPECT_FALSE(ex.pop(file, true));
  ASSERT_TRUE(ex.push(0, {1, false}));
  std::atomic<bool> pushed{true};
  std::thread blocked([&] { pushed = ex.push(0, {2, false}); });  // no room: waits
  ex.close();
  blocked.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(ex.pop(file, false));
}

// A pop wakes one waiting producer, not all: with room for a single piece
// and many producers waiting, none may be left asleep beside free room (the
// exchange would hang).
TEST(PieceExchange, ManyProducersKeepEachFilesOrderWithinTheLimit) {
  for (const std::size_t limit : {1, 3}) {
    constexpr std::size_t files = 12, pieces = 40;
    PieceExchange<Piece> ex(files, limit);
    std::vector<std::jthread> producers;
    for (std::size_t f = 0; f < files; ++f) {
      producers.emplace_back([&, f] {
        for (std::size_t i = 0; i < pieces; ++i) ex.push(f, {static_cast<int>(i), i + 1 == pieces});
      });
    }
    std::map<std::size_t, int> next;
    std::size_t taken = 0, file = 0;
    bool due = false;
    while (auto p = ex.pop(file, due)) {
      EXPECT_EQ(p->n, next[file]++) << "file " << file;
      ++taken;
      due = taken % 7 == 0;  // ask for a commit point now and then
      if (due && !ex.any_begun()) due = false;
    }
    EXPECT_EQ(taken, files * pieces) << "limit " << limit;
  }
}

}  // namespace
}  // namespace abacor
