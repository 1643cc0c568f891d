/*
 * Pins the look that ApplyGuiStyle writes into the current ImGui style: named colours for the dark
 * and light themes, and sizes common to both. Each test makes its own ImGui context, applies
 * themes to it and reads the global style back. Applying several themes in one context also shows
 * that nothing carries over from the theme before.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <vector>

#include "Theme.h"

namespace kemvo {
namespace {

// Owns a context for one test, and frees it on an early return too. The style belongs to the
// context, so it has to exist before Colours or ApplyGuiStyle is called.
struct ImGuiContextScope {
  ImGuiContextScope() : context(ImGui::CreateContext()) {}
  ~ImGuiContextScope() { ImGui::DestroyContext(context); }
  ImGuiContext* context;
};

// Copies the palette, so a snapshot keeps its values when a later ApplyGuiStyle changes the style
// it came from.
std::vector<ImVec4> Colours() {
  const ImGuiStyle& style = ImGui::GetStyle();
  return {style.Colors, style.Colors + ImGuiCol_COUNT};
}

void ExpectColour(const ImVec4& actual, const ImVec4& expected, const char* name) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << name;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << name;
  EXPECT_FLOAT_EQ(actual.z, expected.z) << name;
  EXPECT_FLOAT_EQ(actual.w, expected.w) << name;
}

// Compares exactly, without the small tolerance of ExpectColour. The sizes are compared after the
// loop, so b must hold at least as many entries as a; two results of Colours both hold
// ImGuiCol_COUNT.
bool SameColours(const std::vector<ImVec4>& a, const std::vector<ImVec4>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].w != b[i].w) return false;
  }
  return a.size() == b.size();
}

TEST(Theme, ColoursByNameInBothThemes) {
  ImGuiContextScope scope;
  // Taken before the first ApplyGuiStyle, while the new context still has the library's own
  // colours, which are its dark set.
  const std::vector<ImVec4> defaults = Colours();
  struct Case {
    ImGuiCol colour;
    const char* name;
    ImVec4 dark;
    ImVec4 light;
  };
  const Case cases[] = {
      {ImGuiCol_Text, "Text", {0.95f, 0.95f, 0.95f, 1.0f}, {0.10f, 0.10f, 0.10f, 1.0f}},
      {ImGuiCol_WindowBg, "WindowBg", {0.06f, 0.06f, 0.06f, 0.94f}, {0.94f, 0.94f, 0.94f, 0.94f}},
      {ImGuiCol_PopupBg, "PopupBg", {0.10f, 0.10f, 0.12f, 0.98f}, {1.0f, 1.0f, 1.0f, 0.98f}},
      {ImGuiCol_CheckMark, "CheckMark", {0.65f, 0.26f, 0.98f, 1.0f}, {0.50f, 0.20f, 0.80f, 1.0f}},
      {ImGuiCol_ButtonHovered, "ButtonHovered", {0.65f, 0.26f, 0.98f, 1.0f}, {0.65f, 0.26f, 0.98f, 1.0f}},
      {ImGuiCol_ButtonActive, "ButtonActive", {0.55f, 0.06f, 0.98f, 1.0f}, {0.80f, 0.60f, 0.95f, 1.0f}},
      {ImGuiCol_HeaderActive, "HeaderActive", {0.65f, 0.26f, 0.98f, 1.0f}, {0.85f, 0.70f, 0.95f, 1.0f}},
      {ImGuiCol_TableHeaderBg, "TableHeaderBg", {0.20f, 0.25f, 0.30f, 1.0f}, {0.85f, 0.85f, 0.87f, 1.0f}},
      {ImGuiCol_TableBorderLight,
       "TableBorderLight",
       {0.30f, 0.30f, 0.30f, 0.5f},
       {0.70f, 0.70f, 0.70f, 0.5f}},
  };
  // Light follows dark in the same context, so a named colour that light failed to set would still
  // show its dark value, such as 0.95 instead of 0.10 for Text.
  for (const bool dark : {true, false}) {
    ApplyGuiStyle(dark);
    for (const Case& c : cases)
      ExpectColour(ImGui::GetStyle().Colors[c.colour], dark ? c.dark : c.light, c.name);
    // Colours the theme does not name keep the library's dark set.
    for (const ImGuiCol untouched : {ImGuiCol_TitleBg, ImGuiCol_ScrollbarBg, ImGuiCol_SliderGrab,
                                     ImGuiCol_Tab, ImGuiCol_TableRowBgAlt, ImGuiCol_ModalWindowDimBg}) {
      ExpectColour(ImGui::GetStyle().Colors[untouched], defaults[static_cast<std::size_t>(untouched)],
                   "untouched");
    }
  }
}

TEST(Theme, SwitchingBackAndForthGivesTheSameColours) {
  ImGuiContextScope scope;
  ApplyGuiStyle(true);
  const std::vector<ImVec4> dark = Colours();
  ApplyGuiStyle(false);
  const std::vector<ImVec4> light = Colours();
  // Without this check, a style that ignored its argument would pass the loop below.
  EXPECT_FALSE(SameColours(dark, light));
  for (int i = 0; i < 3; ++i) {
    ApplyGuiStyle(true);
    EXPECT_TRUE(SameColours(Colours(), dark));
    ApplyGuiStyle(false);
    EXPECT_TRUE(SameColours(Colours(), light));
  }
}

TEST(Theme, SizesDoNotDependOnTheTheme) {
  ImGuiContextScope scope;
  // The second pass starts from an already styled context: a size that was scaled rather than
  // assigned would differ there.
  for (const bool dark : {true, false}) {
    ApplyGuiStyle(dark);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.WindowRounding, 4.0f);
    EXPECT_EQ(style.ChildRounding, 4.0f);
    EXPECT_EQ(style.FrameRounding, 3.0f);
    EXPECT_EQ(style.GrabRounding, 3.0f);
    EXPECT_EQ(style.PopupRounding, 4.0f);
    EXPECT_EQ(style.ScrollbarRounding, 4.0f);
    EXPECT_EQ(style.FramePadding.x, 4.0f);
    EXPECT_EQ(style.FramePadding.y, 3.0f);
    EXPECT_EQ(style.ItemSpacing.x, 6.0f);
    EXPECT_EQ(style.ItemSpacing.y, 6.0f);
    EXPECT_EQ(style.WindowPadding.x, 10.0f);
    EXPECT_EQ(style.WindowPadding.y, 10.0f);
    EXPECT_EQ(style.IndentSpacing, 16.0f);
    EXPECT_EQ(style.ScrollbarSize, 10.0f);
  }
}

}  // namespace
}  // namespace kemvo
