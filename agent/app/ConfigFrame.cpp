/*
 * Sets up the Dear ImGui context and draws one frame of the configuration window. CreateGuiContext
 * has to run before DrawConfigFrame, which needs a frame already begun. A frame goes from back to
 * front: the gradient on the background draw list, then a fixed outer window over the whole
 * display, then the panel.
 */
#include "ConfigFrame.h"

#include "ConfigWindowFiles.h"
#include "Theme.h"

namespace kemvo {

namespace {

constexpr ImGuiWindowFlags OUTER_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;

}  // namespace

void CreateGuiContext(const std::vector<std::string>& fonts, const std::string& settingsFile, bool dark) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  AddPanelFont(io, fonts);
  // A null name turns off loading and saving of the layout.
  io.IniFilename = settingsFile.empty() ? nullptr : settingsFile.c_str();
  ApplyGuiStyle(dark);
}

void DrawConfigFrame(PanelServices& services, PanelSession& session, const PanelHost& host) {
  // Read anew for each frame, so a theme switched in the panel reaches the gradient one frame
  // later.
  const bool dark = services.GetConfig().DarkMode;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImU32 top = dark ? IM_COL32(35, 40, 50, 255) : IM_COL32(250, 250, 252, 255);
  const ImU32 bottom = dark ? IM_COL32(10, 10, 15, 255) : IM_COL32(230, 230, 235, 255);
  ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(ImVec2(0.0f, 0.0f), display, top, top, bottom,
                                                          bottom);

  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(display);
  // Transparent, so that the gradient shows through the panel too.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
  ImGui::Begin("MainPanel", nullptr, OUTER_FLAGS);
  RenderAgentUI(services, session, host);
  ImGui::End();
  ImGui::PopStyleColor();
}

PanelSession& ProcessPanelSession() {
  static PanelSession session;
  return session;
}

}  // namespace kemvo
