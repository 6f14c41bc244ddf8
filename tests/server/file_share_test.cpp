// The file shares' choice, without sockets: who gets a place once the budget is spent,
// and whose answer is closed for it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/http/file_share.h"

namespace vm::http {
namespace {

using namespace std::chrono_literals;

struct Shares {
  explicit Shares(FileClaim::Clock::duration stall) : shares(std::make_shared<FileShares>(16, stall)) {}
  // Claims for `peer`; false when refused. Each claim is named peer and number.
  bool claim(const std::string& peer) {
    const std::string name = peer + std::to_string(held.size());
    auto c = shares->claim(peer, io.get_executor(), [this, name] { closed.push_back(name); });
    if (!c) return false;
    held.push_back(std::move(c));
    return true;
  }
  int claims(const std::string& peer, int n) {
    int granted = 0;
    for (int i = 0; i < n; ++i) granted += claim(peer);
    return granted;
  }
  std::vector<std::string> closed_now() {
    io.poll();
    io.restart();
    return std::exchange(closed, {});
  }
  boost::asio::io_context io;
  std::shared_ptr<FileShares> shares;
  std::vector<std::shared_ptr<FileClaim>> held;
  std::vector<std::string> closed;
};

TEST(FileShares, ASpentBudgetMakesRoomFromThePeerHoldingTheMost) {
  Shares s(0s);  // every answer counts as stalled
  EXPECT_EQ(s.claims("a", 10), 10);  // alone: the whole budget is its share
  EXPECT_EQ(s.claims("b", 6), 6);    // the budget is spent now
  EXPECT_TRUE(s.claim("c"));
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"a0"});  // a's oldest
  // b, below its share: from a again, which still holds the most.
  EXPECT_TRUE(s.claim("b"));
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"a1"});
  // a, past its share of 16 / 3: only in place of its own oldest.
  EXPECT_TRUE(s.claim("a"));
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"a2"});
}

TEST(FileShares, AnswersThatMoveWithinTheirShareAreNeverClosedForAnother) {
  Shares s(1h);  // every answer counts as moving
  EXPECT_EQ(s.claims("a", 8), 8);
  EXPECT_EQ(s.claims("b", 8), 8);
  // Each holds its share of 16 / 3 peers (8 at least): nothing is closed for c.
  EXPECT_FALSE(s.claim("c"));
  EXPECT_FALSE(s.claim("a"));  // at its share
  EXPECT_TRUE(s.closed_now().empty());
  // A place given back is the newcomer's.
  s.held.erase(s.held.begin());
  EXPECT_TRUE(s.claim("c"));
  EXPECT_TRUE(s.closed_now().empty());
}

// A peer that trickles its answers moves, yet holds: past its share it gives up its
// oldest for a newcomer, one at a time, down to its share.
TEST(FileShares, APeerPastItsShareGivesUpItsOldestMovingOrNot) {
  Shares s(1h);
  EXPECT_EQ(s.claims("a", 16), 16);  // alone: the whole budget
  EXPECT_FALSE(s.claim("a"));
  EXPECT_TRUE(s.claim("b"));
  EXPECT_EQ(s.closed_now(), std::vector<std::string>{"a0"});
  EXPECT_EQ(s.claims("b", 7), 7);  // a gives up one for each, down to 8
  EXPECT_EQ(s.closed_now().size(), 7u);
  EXPECT_FALSE(s.claim("b"));  // at its share now; a too
  EXPECT_TRUE(s.closed_now().empty());
}

}  // namespace
}  // namespace vm::http
