// The configuration window on Linux: a GLFW window with an OpenGL 3 context
// stands in for the Win32 window and its Direct3D 11 device. The window's
// class name is a message window beside it, so that the agent's "Exit" finds
// it and sends WM_GUI_CLOSE as on Windows.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "AgentWindowInterface.h"
#include "ConfigFrame.h"
#include "ConfigWindow.h"
#include "ConfigWindowFiles.h"
#include "LogoImage.h"
#include "platform/WindowMessages.h"

namespace kemvo {

namespace {

using namespace std::chrono_literals;

// Taken by compare-and-exchange in GuiThreadMain, so that of several threads starting together
// just one owns the window.
std::atomic<bool> g_guiRunning{false};
// The owning thread's copy of the window's visibility, refreshed each turn, so that IsGuiShown can
// answer other threads without a GLFW call.
std::atomic<bool> g_guiShown{false};
std::atomic<int> g_windowsMade{0};
// Set by a later "Configure": the owning thread restores, shows and raises its window.
std::atomic<bool> g_showRequested{false};

constexpr auto HIDDEN_TURN = 50ms;
constexpr auto MINIMISED_TURN = 10ms;
// A virtual display presents at once; the loop keeps a display's pace itself.
constexpr auto FRAME_PERIOD = 16ms;

// Declared before the window in RunWindow and so destroyed after it: glfwTerminate destroys
// windows that are left, and the window's own destructor would then use a dead pointer.
struct GlfwLibrary {
  bool ready = glfwInit() == GLFW_TRUE;
  ~GlfwLibrary() {
    if (ready) glfwTerminate();
  }
};

struct GlfwWindow {
  GLFWwindow* window = nullptr;
  ~GlfwWindow() {
    if (window != nullptr) glfwDestroyWindow(window);
  }
};

// Declared after the window in RunWindow, so the texture is deleted while the context that holds
// it still exists and is current.
struct LogoTexture {
  GLuint id = 0;
  LogoSize size;
  ~LogoTexture() {
    if (id != 0) glDeleteTextures(1, &id);
  }
};

// Needs a current OpenGL context. When the logo cannot be decoded the id stays 0, and RunWindow
// then tells the panel that there is no logo.
void LoadLogoTexture(LogoTexture& texture) {
  const std::optional<LogoImage> logo = DecodeEmbeddedLogo();
  if (!logo) return;
  glGenTextures(1, &texture.id);
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Zero means that rows follow one another at the image's own width, which is how the decoded
  // pixels are handed over.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, logo->size.width, logo->size.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               logo->rgba.data());
  texture.size = logo->size;
}

GLFWwindow* CreateCentredWindow() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  // Made hidden, so that the window is not seen jumping from its first place to the centre. On a
  // 1920 x 1080 display it goes to (1920 - 650) / 2 = 635 and (1080 - 440) / 2 = 320.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window =
      glfwCreateWindow(GUI_WINDOW_WIDTH, GUI_WINDOW_HEIGHT, GUI_WINDOW_TITLE, nullptr, nullptr);
  if (window == nullptr) return nullptr;
  if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor())) {
    glfwSetWindowPos(window, (mode->width - GUI_WINDOW_WIDTH) / 2, (mode->height - GUI_WINDOW_HEIGHT) / 2);
  }
  return window;
}

void BringToFront(GLFWwindow* window) {
  if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
  glfwShowWindow(window);
  glfwFocusWindow(window);
}

// The window's own turn of the loop: the close box hides, a request shows.
void ApplyWindowRequests(GLFWwindow* window) {
  if (glfwWindowShouldClose(window)) {
    // GLFW only sets a flag for the close box. Left set, it would hide the window again on the
    // next turn, even after a "Configure".
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    glfwHideWindow(window);
  }
  // Read and cleared in one step, so a request that arrives just afterwards is kept for the next
  // turn. Coming after the hide, a request wins when both fall in one turn.
  if (g_showRequested.exchange(false)) BringToFront(window);
  g_guiShown.store(glfwGetWindowAttrib(window, GLFW_VISIBLE) == GLFW_TRUE);
}

void RenderFrame(GLFWwindow* window, PanelServices& services, const PanelHost& host,
                 const ConfigWindowOptions& options) {
  // The backends go first because they supply the display size, time and input that
  // ImGui::NewFrame works with.
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  DrawConfigFrame(services, ProcessPanelSession(), host);
  ImGui::Render();
  int width = 0;
  int height = 0;
  // The viewport needs framebuffer pixels, which can differ from the window's size on a scaled
  // display.
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Must come before the swap, after which the back buffer's contents are undefined.
  if (options.frameDrawn) options.frameDrawn(width, height);
  glfwSwapBuffers(window);
}

void RunWindow(const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options) {
  if (shuttingDown.load()) return;
  GlfwLibrary glfw;
  if (!glfw.ready) return;
  bool closeRequested = false;
  // The handler only sets a local flag; the loop acts on it after pumping, so the window is never
  // destroyed in the middle of a frame. Without a message window the loop still runs and ends by
  // the shutdown flag.
  const auto closeTarget = platform::MessageWindow::Create(
      GUI_WINDOW_CLASS, GUI_WINDOW_TITLE,
      [&](std::uint32_t message, std::uint64_t, std::int64_t) -> std::optional<std::int64_t> {
        if (message != WM_GUI_CLOSE) return std::nullopt;
        closeRequested = true;
        return 0;
      });
  GlfwWindow frame{CreateCentredWindow()};
  if (frame.window == nullptr) return;
  GLFWwindow* window = frame.window;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  g_windowsMade.fetch_add(1);

  LogoTexture logo;
  LoadLogoTexture(logo);
  // Drops requests made before the window existed, since it is shown on the next line anyway.
  g_showRequested.store(false);
  glfwShowWindow(window);

  // The agent's own services are made only when the caller gave none. The optional lives to the
  // end of this function, which keeps the reference below valid for the whole loop.
  std::optional<AgentPanelServices> agentServices;
  if (options.services == nullptr) agentServices.emplace(NetworkManager::GetInstance());
  PanelServices& services = options.services != nullptr ? *options.services : *agentServices;

  const std::string settingsFile = GuiSettingsFile();
  CreateGuiContext(options.fonts.empty() ? PanelFontCandidates() : options.fonts, settingsFile,
                   services.GetConfig().DarkMode);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  PanelHost host;
  host.hasLogo = logo.id != 0;
  host.logo = (ImTextureID)(std::intptr_t)logo.id;
  host.logoWidth = static_cast<float>(logo.size.width);
  host.logoHeight = static_cast<float>(logo.size.height);
  host.fitHeight = [window](int clientHeight) {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    // Differences of up to 2 are left alone, so rounding does not cause endless resizing: 440
    // stays for a wanted 442, but becomes 443 for a wanted 443.
    if (std::abs(height - clientHeight) > 2) glfwSetWindowSize(window, GUI_WINDOW_WIDTH, clientHeight);
  };

  auto lastFrame = std::chrono::steady_clock::now();
  for (;;) {
    glfwPollEvents();
    while (closeTarget && closeTarget->PumpOne(0)) {
    }
    if (closeRequested || shuttingDown.load()) break;
    ApplyWindowRequests(window);
    // A hidden window draws nothing but keeps polling, so a close or show request is noticed after
    // about one HIDDEN_TURN.
    if (!g_guiShown.load()) {
      std::this_thread::sleep_for(HIDDEN_TURN);
      continue;
    }
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
      std::this_thread::sleep_for(MINIMISED_TURN);
      continue;
    }
    // A frame that took 5 ms leaves about 11 ms to sleep; one that took 20 ms leaves none. The
    // next period counts from the actual wake-up, so lost time is not made up by a burst of
    // frames.
    std::this_thread::sleep_until(lastFrame + FRAME_PERIOD);
    lastFrame = std::chrono::steady_clock::now();
    RenderFrame(window, services, host, options);
  }

  // The backends use the ImGui context and the OpenGL context, so they shut down before either
  // goes; the texture, window and library follow as the locals are destroyed.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  g_guiShown.store(false);
}

}  // namespace

void GuiThreadMain(const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options) {
  bool expected = false;
  if (!g_guiRunning.compare_exchange_strong(expected, true)) {
    g_showRequested.store(true);
    return;
  }
  // Released on every way out, so that a later "Configure" tries again.
  struct Ownership {
    ~Ownership() { g_guiRunning.store(false); }
  } ownership;
  RunWindow(shuttingDown, options);
}

bool IsGuiRunning() { return g_guiRunning.load(); }
bool IsGuiShown() { return g_guiShown.load(); }
int GuiWindowsMade() { return g_windowsMade.load(); }

}  // namespace kemvo
