/*
 * Writes one of two fixed colour sets, and sizes common to both, into the current Dear ImGui
 * style. A constant table pairs each colour index with its dark and its light value, and one loop
 * copies the chosen column. A context must be current before the call, because the style is
 * fetched from it.
 */
#include "Theme.h"

#include <imgui.h>

namespace kemvo {

namespace {

// Channels run from 0 to 1 in the order that ImVec4 takes them; an alpha of 0 makes a colour
// invisible.
struct Rgba {
  float r, g, b, a;
};

// The rows are filled by position, and both themes have the same type, so swapping the two values
// of a row still compiles.
struct ThemeColour {
  ImGuiCol colour;
  Rgba dark;
  Rgba light;
};

// By the library's colour names: their numbers change between versions.
constexpr ThemeColour THEME_COLOURS[] = {
    {ImGuiCol_Text, {0.95f, 0.95f, 0.95f, 1.0f}, {0.10f, 0.10f, 0.10f, 1.0f}},
    {ImGuiCol_TextDisabled, {0.60f, 0.60f, 0.60f, 1.0f}, {0.50f, 0.50f, 0.50f, 1.0f}},
    {ImGuiCol_WindowBg, {0.06f, 0.06f, 0.06f, 0.94f}, {0.94f, 0.94f, 0.94f, 0.94f}},
    {ImGuiCol_ChildBg, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
    {ImGuiCol_PopupBg, {0.10f, 0.10f, 0.12f, 0.98f}, {1.0f, 1.0f, 1.0f, 0.98f}},
    {ImGuiCol_Border, {0.30f, 0.30f, 0.30f, 0.5f}, {0.70f, 0.70f, 0.70f, 0.5f}},
    {ImGuiCol_BorderShadow, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
    {ImGuiCol_FrameBg, {0.15f, 0.15f, 0.17f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}},
    {ImGuiCol_FrameBgHovered, {0.25f, 0.25f, 0.27f, 1.0f}, {0.90f, 0.92f, 0.95f, 1.0f}},
    {ImGuiCol_FrameBgActive, {0.30f, 0.30f, 0.32f, 1.0f}, {0.85f, 0.88f, 0.92f, 1.0f}},
    {ImGuiCol_CheckMark, {0.65f, 0.26f, 0.98f, 1.0f}, {0.50f, 0.20f, 0.80f, 1.0f}},
    {ImGuiCol_Button, {0.20f, 0.25f, 0.30f, 1.0f}, {0.85f, 0.85f, 0.87f, 1.0f}},
    {ImGuiCol_ButtonHovered, {0.65f, 0.26f, 0.98f, 1.0f}, {0.65f, 0.26f, 0.98f, 1.0f}},
    {ImGuiCol_ButtonActive, {0.55f, 0.06f, 0.98f, 1.0f}, {0.80f, 0.60f, 0.95f, 1.0f}},
    {ImGuiCol_Header, {0.20f, 0.25f, 0.30f, 1.0f}, {0.85f, 0.85f, 0.87f, 1.0f}},
    {ImGuiCol_HeaderHovered, {0.30f, 0.35f, 0.40f, 1.0f}, {0.78f, 0.82f, 0.90f, 1.0f}},
    {ImGuiCol_HeaderActive, {0.65f, 0.26f, 0.98f, 1.0f}, {0.85f, 0.70f, 0.95f, 1.0f}},
    {ImGuiCol_TableHeaderBg, {0.20f, 0.25f, 0.30f, 1.0f}, {0.85f, 0.85f, 0.87f, 1.0f}},
    {ImGuiCol_TableBorderStrong, {0.30f, 0.30f, 0.30f, 0.5f}, {0.70f, 0.70f, 0.70f, 0.5f}},
    {ImGuiCol_TableBorderLight, {0.30f, 0.30f, 0.30f, 0.5f}, {0.70f, 0.70f, 0.70f, 0.5f}},
};
// Stops the build when a row is added or dropped without a change here. It counts rows only and
// does not notice an index listed twice.
static_assert(sizeof(THEME_COLOURS) / sizeof(THEME_COLOURS[0]) == 20);

}  // namespace

void ApplyGuiStyle(bool dark) {
  // The reference matters: changes to a copy would never reach the context.
  ImGuiStyle& style = ImGui::GetStyle();
  // These are absolute values, the same for both themes. Scaling applied to these fields earlier
  // is overwritten, so it has to be applied again after this call.
  style.WindowRounding = 4.0f;
  style.ChildRounding = 4.0f;
  style.FrameRounding = 3.0f;
  style.GrabRounding = 3.0f;
  style.PopupRounding = 4.0f;
  style.ScrollbarRounding = 4.0f;
  style.FramePadding = ImVec2(4.0f, 3.0f);
  style.ItemSpacing = ImVec2(6.0f, 6.0f);
  style.WindowPadding = ImVec2(10.0f, 10.0f);
  style.IndentSpacing = 16.0f;
  style.ScrollbarSize = 10.0f;
  for (const ThemeColour& entry : THEME_COLOURS) {
    const Rgba& c = dark ? entry.dark : entry.light;
    style.Colors[entry.colour] = ImVec4(c.r, c.g, c.b, c.a);
  }
}

}  // namespace kemvo
