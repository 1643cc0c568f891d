#include <gtest/gtest.h>

#include "AppConfig.h"
#include "JsonLine.h"
#include "OwnerStreamState.h"

namespace {

TEST(OwnerStreamState, ToleranceOfTheNetworkBuffer) {
  const struct {
    int size, tol;
  } cases[] = {{48, 47},
               {511, 510},
               {512, 384},
               {1000, 750},
               {0, -1},
               {1000000000, 750000000},
               {2147483647, 1610612735}};
  for (const auto& c : cases) {
    EXPECT_EQ(BufferTolerance(c.size), c.tol) << c.size;
  }
  EXPECT_EQ(SerializeJson(BufferAdjustMessage(48)), R"({"bufferAdjust":{"bufferSize":48,"tol":47}})");
}

TEST(OwnerStreamState, OwnerConditionAndId) {
  AppConfig cfg;
  SetTextField(cfg.McastBase, "239.1.2.3");
  SetTextField(cfg.NetRole, "owned");
  SetTextField(cfg.Owner, "192.168.1.20");
  EXPECT_TRUE(HasStreamOwner(cfg));
  EXPECT_EQ(OwnerStreamId(cfg), 3);

  AppConfig txOff = cfg;
  txOff.TxEnable = false;
  AppConfig noOwner = cfg;
  SetTextField(noOwner.Owner, "");
  AppConfig free = cfg;
  SetTextField(free.NetRole, "free");
  AppConfig noBase = cfg;
  SetTextField(noBase.McastBase, "");
  for (const auto* c : {&txOff, &noOwner, &free, &noBase}) EXPECT_FALSE(HasStreamOwner(*c));

  SetTextField(cfg.McastBase, "not an address");
  EXPECT_EQ(OwnerStreamId(cfg), 255);
}

TEST(OwnerStreamState, DropsAreDebouncedCountedAndRaiseTheAlarm) {
  OwnerStreamTables tables;
  const struct {
    double t;
    bool dropped;
    std::size_t drops;
    bool alarm;
  } steps[] = {
      {10.0, false, 0, false},   // first report: seen, not a drop
      {10.25, false, 0, false},  // debounced
      {10.75, true, 1, false},  {11.5, true, 2, false},
      {12.0, true, 3, false},                           // 0.5 s apart is not debounced
      {12.5, true, 4, false},   {13.0, true, 5, true},  // fifth within 5 s
  };
  for (const auto& s : steps) {
    tables.RecordBufferDrop(7, s.t);
    const auto stats = tables.GetDropStats().at(7);
    EXPECT_TRUE(stats.seen) << s.t;
    EXPECT_EQ(stats.dropped, s.dropped) << s.t;
    EXPECT_EQ(stats.dropTimes.size(), s.drops) << s.t;
    EXPECT_EQ(stats.alarm, s.alarm) << s.t;
  }
  EXPECT_DOUBLE_EQ(tables.GetDropStats().at(7).lastDropTime, 13.0);

  // Times more than 5 s old leave the window; exactly 5 s stays. The alarm stays set.
  tables.RecordBufferDrop(7, 17.0);
  EXPECT_EQ(tables.GetDropStats().at(7).dropTimes, (std::vector<double>{12.0, 12.5, 13.0, 17.0}));
  EXPECT_TRUE(tables.GetDropStats().at(7).alarm);
}

TEST(OwnerStreamState, ClearKeepsTheStartingPointAndResetForgetsIt) {
  OwnerStreamTables tables;
  tables.MergeBufferReports({{3, 40, 12}});
  tables.RecordBufferDrop(3, 1.0);
  tables.RecordBufferDrop(3, 2.0);
  int sentUnderLock = 0;
  tables.ResetReports([&] { ++sentUnderLock; });
  EXPECT_TRUE(tables.GetBufferStatus().empty());
  auto stats = tables.GetDropStats().at(3);
  EXPECT_TRUE(stats.seen);
  EXPECT_FALSE(stats.dropped);
  EXPECT_FALSE(stats.alarm);
  EXPECT_TRUE(stats.dropTimes.empty());
  EXPECT_DOUBLE_EQ(stats.lastDropTime, 2.0);
  tables.RecordBufferDrop(3, 2.6);
  EXPECT_TRUE(tables.GetDropStats().at(3).dropped) << "after Clear the next report is a drop at once";

  tables.MergeBufferReports({{4, 1, 1}});
  tables.ResetAll([&] { ++sentUnderLock; });
  EXPECT_TRUE(tables.GetBufferStatus().empty());
  EXPECT_TRUE(tables.GetDropStats().empty());
  EXPECT_EQ(sentUnderLock, 2);
}

TEST(OwnerStreamState, ReportsMergeToTheWidestRange) {
  OwnerStreamTables tables;
  tables.MergeBufferReports({{3, 40, 12}});
  tables.MergeBufferReports({{3, 30, 8}, {9, 5, 5}});
  EXPECT_EQ(tables.GetBufferStatus(), (BufferStatusTable{{3, {40, 8}}, {9, {5, 5}}}));
  tables.ClearBufferStatus(3);
  tables.ClearBufferStatus(42);
  EXPECT_EQ(tables.GetBufferStatus(), (BufferStatusTable{{9, {5, 5}}}));

  tables.SetStreamActive(3, true);
  tables.SetStreamActive(5, true);
  tables.SetStreamActive(3, false);
  EXPECT_EQ(tables.GetActiveStreamIds(), (std::set<int>{5}));
}

}  // namespace
