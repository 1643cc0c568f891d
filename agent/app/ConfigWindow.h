#pragma once
// The configuration window: a small fixed-size window on a thread of its own,
// one at a time. Every "Configure" request starts a thread running
// GuiThreadMain; the first one makes the window and draws it until the agent
// closes it, a later one only brings that window back to the front. The close
// box only hides the window; WM_GUI_CLOSE, or the agent's shutdown flag,
// destroys it.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ConfigPanelModel.h"

namespace kemvo {

inline constexpr int GUI_WINDOW_WIDTH = 650;
inline constexpr int GUI_WINDOW_HEIGHT = 440;
inline constexpr const char* GUI_WINDOW_TITLE = "Kemvo Configuration";

struct ConfigWindowOptions {
  // Null: the agent's own network manager.
  PanelServices* services = nullptr;
  // Empty: PanelFontCandidates().
  std::vector<std::string> fonts;
  // Runs on the window's thread after each frame is drawn and before it is
  // shown, with the drawn size in pixels; the frame's pixels can be read then.
  std::function<void(int width, int height)> frameDrawn;
};

// The body of a configuration window thread.
void GuiThreadMain(const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options = {});

// A GuiThreadMain run owns the window.
bool IsGuiRunning();
// Whether the owned window is shown now (not hidden by its close box).
bool IsGuiShown();
// How many windows this process has made: each owning run makes one.
int GuiWindowsMade();

}  // namespace kemvo
