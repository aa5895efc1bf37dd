#include "common/event_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/event_report.h"
#include "platform/cp932.h"

namespace orv {
namespace {

using Clock = RepeatedEventLimiter::Clock;
using std::chrono::seconds;

// Records what the limiter writes.
struct Written {
  uint32_t kind;
  uint32_t code;
  std::string text;
};

class EventLimiterTest : public ::testing::Test {
 protected:
  RepeatedEventLimiter limiter_{
      seconds(60), [this](uint32_t kind, uint32_t code, std::string_view text) {
        written_.push_back({kind, code, std::string(text)});
      }};
  std::vector<Written> written_;
  const Clock::time_point t0_ = Clock::now();
  static std::string Summary(int count) {
    return cp932::FromUtf8("同じ警告が繰り返されたため、") + std::to_string(count) +
           cp932::FromUtf8(" 件の記録を省略しました。");
  }
};

TEST_F(EventLimiterTest, OneEventPerWindowThenASummaryOfTheRest) {
  for (int i = 0; i < 1000; ++i) {
    limiter_.Write(kEventWarning, 5, "10.0.0.7", "refused " + std::to_string(i),
                   t0_ + std::chrono::milliseconds(i));
  }
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].text, "refused 0");

  // Not yet over: nothing more. Over: the summary, then the new event opens a window.
  limiter_.Flush(t0_ + seconds(59));
  EXPECT_EQ(written_.size(), 1u);
  EXPECT_TRUE(limiter_.Write(kEventWarning, 5, "10.0.0.7", "again", t0_ + seconds(61)));
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_[1].kind, static_cast<uint32_t>(kEventWarning));
  EXPECT_EQ(written_[1].code, 5u);
  EXPECT_EQ(written_[1].text.rfind(Summary(999), 0), 0u) << written_[1].text;
  EXPECT_NE(written_[1].text.find("10.0.0.7"), std::string::npos);
  EXPECT_EQ(written_[2].text, "again");

  // A window without repeats ends without a summary.
  limiter_.Flush(t0_ + seconds(200));
  EXPECT_EQ(written_.size(), 3u);
}

TEST_F(EventLimiterTest, KindsAndAddressesAreCountedApart) {
  struct Case {
    uint32_t kind;
    uint32_t code;
    const char* key;
  } cases[] = {{kEventWarning, 5, "10.0.0.7"},
               {kEventWarning, 5, "10.0.0.8"},
               {kEventWarning, 6, "10.0.0.7"},
               {kEventError, 5, "10.0.0.7"}};
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) limiter_.Write(c.kind, c.code, c.key, "x", t0_);
  }
  EXPECT_EQ(written_.size(), 4u);  // the first of each, no more
  // A flood that stops is still summed up by any later event, or at shutdown.
  limiter_.Write(kEventWarning, 7, "10.0.0.9", "other", t0_ + seconds(90));
  EXPECT_EQ(written_.size(), 4u + 4u + 1u);
  limiter_.Write(kEventWarning, 7, "10.0.0.9", "other", t0_ + seconds(91));
  limiter_.FlushAll();
  ASSERT_EQ(written_.size(), 10u);
  EXPECT_EQ(written_.back().text.rfind(Summary(1), 0), 0u);
}

}  // namespace
}  // namespace orv
