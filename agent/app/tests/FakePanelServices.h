/*
 * Stands in for PanelServices with plain public members: the queries hand back copies of what a
 * test stored in them, and the requests append their name to one list, in call order. A
 * configuration edit works on a copy and reaches the live one only when the callback accepts it.
 * No lock guards the members, so a test that draws on another thread should fill them before that
 * thread starts.
 */
#pragma once
// The panel's services without a network manager: a live configuration that
// tests change between frames, tables they fill, and a record of every action.

#include <functional>
#include <string>
#include <vector>

#include "ConfigPanelModel.h"

namespace kemvo::testing {

class FakePanelServices : public PanelServices {
 public:
  AppConfig GetConfig() const override { return live; }
  void UpdateConfig(const std::function<bool(AppConfig&)>& callback) override {
    // What a manager stores between the frame's copy and its update.
    if (beforeUpdate) beforeUpdate(live);
    // Copied after beforeUpdate has run, so the callback sees that change too. When it returns
    // false, live keeps what beforeUpdate wrote and nothing is added to stored.
    AppConfig copy = live;
    if (callback(copy)) {
      live = copy;
      stored.push_back(copy);
    }
  }
  bool HasActiveConnection() const override { return connected; }
  int GetMaxChannels() const override { return maxChannels; }
  std::string GetInterfaceIp() const override { return interfaceIp; }
  std::vector<InputStreamStatus> GetInputStreamStates() const override { return inputs; }
  BufferStatusTable GetBufferStatus() const override { return reports; }
  std::set<int> GetActiveStreamIds() const override { return requested; }
  DropStatsTable GetDropStats() const override { return drops; }
  void RequestBufferStatus() override { actions.push_back("RequestBufferStatus"); }
  void SendBufferReset() override { actions.push_back("SendBufferReset"); }
  void SendBufferStatusReset() override { actions.push_back("SendBufferStatusReset"); }
  // The second argument is not kept: id 10 is recorded as "RecordBufferDrop 10", and drops stays
  // as the test filled it.
  void RecordBufferDrop(int id, double) override {
    actions.push_back("RecordBufferDrop " + std::to_string(id));
  }
  void ClearBufferStatus(int id) override {
    actions.push_back("ClearBufferStatus " + std::to_string(id));
    reports.erase(id);
  }
  std::vector<NetworkAdapter> EnumerateAdapters() const override { return adapters; }
  std::string GetInstalledVersion() const override {
    // Counted inside a const query, which is why the counter is mutable.
    ++versionQueries;
    return installedVersion;
  }

  AppConfig live;
  std::vector<AppConfig> stored;
  std::function<void(AppConfig&)> beforeUpdate;
  bool connected = false;
  int maxChannels = 128;
  std::string interfaceIp = "0.0.0.0";
  std::vector<InputStreamStatus> inputs;
  BufferStatusTable reports;
  std::set<int> requested;
  DropStatsTable drops;
  std::vector<NetworkAdapter> adapters;
  std::string installedVersion;
  mutable int versionQueries = 0;
  std::vector<std::string> actions;
};

}  // namespace kemvo::testing
