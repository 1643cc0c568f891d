#pragma once
// A Dear ImGui context without a window or a renderer: frames are built and
// ended as a window would, and keys and characters are fed in as typed.

#include <imgui.h>

#include "Theme.h"

namespace kemvo::testing {

class ImGuiTestContext {
 public:
  explicit ImGuiTestContext(bool dark = true) {
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.DisplaySize = ImVec2(650.0f, 440.0f);
    io.DeltaTime = 1.0f / 60.0f;
#if IMGUI_VERSION_NUM < 18700
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
#endif
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ApplyGuiStyle(dark);
  }
  ~ImGuiTestContext() { ImGui::DestroyContext(context); }
  ImGuiTestContext(const ImGuiTestContext&) = delete;
  ImGuiTestContext& operator=(const ImGuiTestContext&) = delete;

  template <typename Draw>
  void Frame(const Draw& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  // Down in one frame, up in the next.
  template <typename Draw>
  void PressTab(const Draw& draw) {
    SetTab(true);
    Frame(draw);
    SetTab(false);
    Frame(draw);
  }

  // One character per frame, as typed.
  template <typename Draw>
  void Type(const char* text, const Draw& draw) {
    for (const char* c = text; *c != '\0'; ++c) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*c));
      Frame(draw);
    }
  }

 private:
  static void SetTab(bool down) {
#if IMGUI_VERSION_NUM < 18700
    ImGui::GetIO().KeysDown[ImGuiKey_Tab] = down;
#else
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Tab, down);
#endif
  }

  ImGuiContext* context;
};

}  // namespace kemvo::testing
