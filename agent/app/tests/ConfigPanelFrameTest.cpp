// The panel driven through real frames of the interface library: typed input,
// the frame's edits racing a manager's, and the texts that come from outside.
#include <gtest/gtest.h>

#include "ConfigFrame.h"
#include "FakePanelServices.h"
#include "ImGuiTestContext.h"

namespace kemvo {
namespace {

using testing::FakePanelServices;
using testing::ImGuiTestContext;

class ConfigPanelFrameTest : public ::testing::Test {
 protected:
  void Draw() { DrawConfigFrame(services, session, host); }
  auto Drawer() {
    return [this] { Draw(); };
  }

  FakePanelServices services;
  PanelSession session;
  PanelHost host;
  ImGuiTestContext gui;
};

TEST_F(ConfigPanelFrameTest, TypedAsioBufferIsCorrectedAndStoredAsItIsTyped) {
  services.live.SampleRate = 96000;
  services.live.BufferSize = 96;
  services.live.RemoteBufferSize = 96;
  gui.Frame(Drawer());
  ASSERT_TRUE(services.stored.empty());

  gui.PressTab(Drawer());  // the first field: "##ABuf"
  gui.Type("30", Drawer());
  // "3" is raised to 48 in its frame, "30" as well: each change is handed on as typed.
  ASSERT_EQ(services.stored.size(), 2u);
  EXPECT_EQ(services.stored[0].BufferSize, 48);
  EXPECT_EQ(services.live.BufferSize, 48);
  EXPECT_EQ(services.live.RemoteBufferSize, 48);  // following the ASIO buffer

  gui.Type("0", Drawer());
  EXPECT_EQ(services.live.BufferSize, 300);
  gui.Type("0", Drawer());
  EXPECT_EQ(services.live.BufferSize, 512);
}

TEST_F(ConfigPanelFrameTest, DiagnosticsCodeRestoresTheValueFromBeforeTheEdit) {
  services.live.NetBufferMode = NET_BUFFER_MANUAL;
  services.live.RemoteBufferSize = 300;
  services.live.BufferSize = 144;
  gui.Frame(Drawer());
  gui.PressTab(Drawer());
  gui.PressTab(Drawer());  // the second field: "##ManNet"
  ASSERT_TRUE(services.stored.empty());

  gui.Type("52097", Drawer());
  EXPECT_TRUE(session.showDropDiagnostics);
  ASSERT_FALSE(services.stored.empty());
  EXPECT_EQ(services.stored.back().RemoteBufferSize, 300);
  EXPECT_EQ(services.live.RemoteBufferSize, 300);
  EXPECT_EQ(services.live.BufferSize, 144);
}

// The field keeps its text while it is active, and the library hands that text
// back every frame it differs from the value: the code counts once per typing.
TEST_F(ConfigPanelFrameTest, TheDiagnosticsCodeTogglesOnceWhileTheFieldStaysActive) {
  services.live.NetBufferMode = NET_BUFFER_MANUAL;
  services.live.RemoteBufferSize = 300;
  gui.Frame(Drawer());
  gui.PressTab(Drawer());
  gui.PressTab(Drawer());
  gui.Type("52097", Drawer());
  for (int frame = 0; frame < 5; ++frame) {
    gui.Frame(Drawer());
    EXPECT_TRUE(session.showDropDiagnostics) << "frame " << frame;
  }
  gui.PressTab(Drawer());  // leaving the field
  EXPECT_TRUE(session.showDropDiagnostics);
  EXPECT_EQ(services.live.RemoteBufferSize, 300);
}

// A corrected value stays in the field's text while it is active: it is stored
// once, not again in every frame that follows.
TEST_F(ConfigPanelFrameTest, ACorrectedValueIsStoredOnceWhileTheFieldStaysActive) {
  services.live.BufferSize = 144;
  services.live.RemoteBufferSize = 144;
  gui.Frame(Drawer());
  gui.PressTab(Drawer());
  gui.Type("1", Drawer());  // below the minimum: 24
  ASSERT_EQ(services.stored.size(), 1u);
  EXPECT_EQ(services.live.BufferSize, 24);
  for (int frame = 0; frame < 5; ++frame) gui.Frame(Drawer());
  EXPECT_EQ(services.stored.size(), 1u);
}

TEST_F(ConfigPanelFrameTest, AManagersChangeDuringTheFrameIsKept) {
  services.live.BufferSize = 144;
  services.live.RemoteBufferSize = 144;
  gui.Frame(Drawer());
  gui.PressTab(Drawer());
  // While the frame edits the ASIO buffer, a manager sets 16 channels and a
  // new rate with its larger buffer.
  services.beforeUpdate = [](AppConfig& live) {
    live.InputChannels = 16;
    live.OutputChannels = 16;
    live.SampleRate = 96000;
    live.RemoteBufferSize = 96;
  };
  gui.Type("2", Drawer());
  services.beforeUpdate = nullptr;
  ASSERT_EQ(services.stored.size(), 1u);
  EXPECT_EQ(services.live.BufferSize, 24);
  EXPECT_EQ(services.live.InputChannels, 16);
  EXPECT_EQ(services.live.OutputChannels, 16);
  EXPECT_EQ(services.live.SampleRate, 96000);
  // The frame's follow rule set the network buffer from its own copy: that field it did change.
  EXPECT_EQ(services.live.RemoteBufferSize, 24);
}

TEST_F(ConfigPanelFrameTest, OutOfRangeValuesAreCorrectedOnTheNextFrame) {
  services.live.SampleRate = 96000;
  services.live.BufferSize = 24;
  services.live.RemoteBufferSize = 4000;
  services.live.NetBufferMode = NET_BUFFER_MANUAL;
  gui.Frame(Drawer());
  ASSERT_EQ(services.stored.size(), 1u);
  EXPECT_EQ(services.live.BufferSize, 48);
  EXPECT_EQ(services.live.RemoteBufferSize, 2048);
  gui.Frame(Drawer());
  EXPECT_EQ(services.stored.size(), 1u);  // nothing left to correct
}

TEST_F(ConfigPanelFrameTest, RemoteTextsAreDrawnAsText) {
  SetTextField(services.live.NetRole, "owned");
  SetTextField(services.live.Owner, "%s%s%n%p");
  SetTextField(services.live.ManagerName, "%n%n%s%s%s%s");
  services.inputs = {{"%s%n", 3}};
  services.adapters = {{"%n%s%d", "0.0.0.0"}};
  services.installedVersion = "%s%n";
  gui.Frame(Drawer());
  gui.Frame(Drawer());
  EXPECT_EQ(services.versionQueries, 1);
}

TEST_F(ConfigPanelFrameTest, StreamActionsOfAFrame) {
  services.live.OutputChannels = 20;
  SetTextField(services.live.McastBase, "239.1.2.10");
  services.requested = {10, 11};
  services.reports = {{10, {96, 0}}, {11, {0, 0}}};
  gui.Frame(Drawer());
  // A drained buffer is recorded once and its report cleared.
  EXPECT_EQ(services.actions, (std::vector<std::string>{"RecordBufferDrop 10", "ClearBufferStatus 10"}));
  services.actions.clear();
  gui.Frame(Drawer());
  EXPECT_TRUE(services.actions.empty());
  // The owner is asked for its buffers once a second has passed.
  ImGui::GetIO().DeltaTime = 1.5f;
  gui.Frame(Drawer());
  EXPECT_EQ(services.actions, (std::vector<std::string>{"RequestBufferStatus"}));
  services.actions.clear();
  ImGui::GetIO().DeltaTime = 0.5f;
  gui.Frame(Drawer());
  EXPECT_TRUE(services.actions.empty());
}

}  // namespace
}  // namespace kemvo
