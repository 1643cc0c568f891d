#pragma once
// The files the configuration window reads and writes: the font of its text,
// from the system's font folder, and its layout settings, kept per user.

#include <imgui.h>

#include <string>
#include <vector>

namespace kemvo {

inline constexpr float PANEL_FONT_SIZE = 18.0f;

// The font files to try, in order, from the system's font folder: Windows' UI
// font, then Arial; on Linux, Arial's metric twin, then a plain sans-serif.
std::vector<std::string> PanelFontCandidates();

// A file that can be read and begins as a TrueType or OpenType font does. The
// library stops the program on a file it cannot load, so only such a file is
// handed to it.
bool IsUsableFontFile(const std::string& path);

// Adds the first usable candidate at PANEL_FONT_SIZE. False when none is:
// the library's built-in font is used then.
bool AddPanelFont(ImGuiIO& io, const std::vector<std::string>& candidates);

// The layout settings file in the user's own settings folder, never in the
// folder of whichever program started the agent. Empty when that folder
// cannot be had: the layout is then not stored.
std::string GuiSettingsFile();

}  // namespace kemvo
