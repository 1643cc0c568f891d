#pragma once
// The configuration panel: one immediate-mode frame of the configuration
// window's content, drawn from what the services report and handing the
// frame's edits back through them.

#include <imgui.h>

#include <functional>

#include "ConfigPanelModel.h"

namespace kemvo {

// What the window around the panel lends it.
struct PanelHost {
  bool hasLogo = false;
  ImTextureID logo{};
  float logoWidth = 0.0f;
  float logoHeight = 0.0f;
  // Gives the window this client height; empty where the window cannot be fitted.
  std::function<void(int clientHeight)> fitHeight;
};

// Draws the panel into the current frame and applies its edits. Needs a
// current Dear ImGui context between NewFrame and Render.
void RenderAgentUI(PanelServices& services, PanelSession& session, const PanelHost& host);

}  // namespace kemvo
