#pragma once
// What the configuration window does the same on every platform: setting up
// the interface library's context and drawing one frame of its content.

#include <string>
#include <vector>

#include "ConfigPanel.h"

namespace kemvo {

// Creates the library's context with keyboard navigation, the panel's font
// (the built-in one when no candidate is usable), the per-user layout file
// and the stored theme. The layout file's name must outlive the context.
void CreateGuiContext(const std::vector<std::string>& fonts, const std::string& settingsFile, bool dark);

// The background gradient, the transparent outer window and the panel inside.
void DrawConfigFrame(PanelServices& services, PanelSession& session, const PanelHost& host);

// The panel's state that lives as long as the process.
PanelSession& ProcessPanelSession();

}  // namespace kemvo
