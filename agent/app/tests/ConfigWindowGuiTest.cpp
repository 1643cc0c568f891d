// The configuration window itself, on a private virtual display: screenshots
// of both themes, and the window opened, raised, hidden and closed by the
// agent's commands.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AgentLog.h"
#include "AgentWindowInterface.h"
#include "ConfigWindow.h"
#include "FakePanelServices.h"
#include "Logger.h"
#include "ScopedTestRoot.h"
#include "TestFiles.h"
#include "TrayWindow.h"
#include "VirtualDisplay.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
// Last: Xlib's macros (None, Status, True) would rename what follows them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The display's GL driver keeps allocations it never frees and is unloaded when
// the window library ends, so its leaks cannot be told apart by name: leak
// checking is left to the panel's tests, which draw the same code headless.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kemvo {
namespace {

using namespace std::chrono_literals;
using testing::FakePanelServices;

// The bound only catches a hang: a loaded machine draws the window slowly.
template <typename Condition>
bool WaitFor(const Condition& condition, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Rgb {
  int r, g, b;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // rows top down

  Rgb At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
  int Count(const std::function<bool(Rgb)>& match) const {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += match(At(x, y)) ? 1 : 0;
    return n;
  }
};

bool Near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

class ConfigWindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display.Name().empty())
      GTEST_SKIP() << "Xvfb could not be started: no virtual display for the window";
    SetTextField(services.live.NetRole, "owned");
    SetTextField(services.live.Owner, "192.168.1.20");
    SetTextField(services.live.ManagerName, "Studio A");
    SetTextField(services.live.McastBase, "239.1.2.10");
    services.live.OutputChannels = 20;
    services.live.InputChannels = 16;
    services.connected = true;
    services.interfaceIp = "192.168.1.5";
    services.adapters = {{"Ethernet", "192.168.1.5"}};
    services.inputs = {{"239.1.1.0", 3}, {"239.1.1.1", 1}};
    services.requested = {10, 11};
    services.reports = {{10, {96, 48}}, {11, {0, 0}}};
  }

  // Runs the window on its own thread until `done` says so after a frame.
  Screenshot Capture(bool dark) {
    services.live.DarkMode = dark;
    Screenshot shot;
    std::atomic<bool> stop{false};
    int frames = 0;
    ConfigWindowOptions options;
    options.services = &services;
    options.frameDrawn = [&](int width, int height) {
      // A few frames first: the window fits its height to the content.
      if (++frames != 5) return;
      shot.width = width;
      shot.height = height;
      std::vector<unsigned char> bottomUp(static_cast<std::size_t>(width) * height * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
      shot.rgba.resize(bottomUp.size());
      const std::size_t row = static_cast<std::size_t>(width) * 4;
      for (int y = 0; y < height; ++y)
        std::copy_n(&bottomUp[(height - 1 - y) * row], row, &shot.rgba[y * row]);
      stop.store(true);
    };
    std::thread window([&] { GuiThreadMain(stop, options); });
    window.join();
    return shot;
  }

  static void Save(const Screenshot& shot, const std::string& name) {
    const std::filesystem::path folder = KEMVO_GUI_ARTEFACTS;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(stbi_write_png((folder / name).string().c_str(), shot.width, shot.height, 4, shot.rgba.data(),
                               shot.width * 4));
  }

  testing::VirtualDisplay display;
  platform::testing::ScopedTestRoot root;
  FakePanelServices services;
};

TEST_F(ConfigWindowGuiTest, DarkAndLightThemesAsDrawn) {
  struct Theme {
    bool dark;
    const char* file;
    Rgb top;      // gradient behind the panel
    Rgb heading;  // "Status", "Audio Settings" ...
    Rgb green;    // the status dot and "Active"
  };
  const Theme themes[] = {
      {true, "config-window-dark.png", {35, 40, 50}, {204, 102, 255}, {25, 204, 25}},
      {false, "config-window-light.png", {250, 250, 252}, {127, 0, 204}, {0, 127, 0}},
  };
  for (const Theme& theme : themes) {
    SCOPED_TRACE(theme.file);
    const int made = GuiWindowsMade();
    const Screenshot shot = Capture(theme.dark);
    EXPECT_EQ(GuiWindowsMade(), made + 1);
    ASSERT_EQ(shot.width, GUI_WINDOW_WIDTH);
    ASSERT_GT(shot.height, 300);
    Save(shot, theme.file);
    EXPECT_TRUE(Near(shot.At(2, 2), theme.top)) << shot.At(2, 2).r << "," << shot.At(2, 2).g;
    EXPECT_GT(shot.Count([&](Rgb c) { return Near(c, theme.heading, 10); }), 200);
    EXPECT_GT(shot.Count([&](Rgb c) { return Near(c, theme.green, 10); }), 50);
    // The logo's violet bars in the upper right corner.
    EXPECT_GT(shot.Count([](Rgb c) { return c.b > 200 && c.r > 100 && c.g < 130; }), 100);
  }
  EXPECT_FALSE(IsGuiRunning());
}

// The close box as a window manager sends it.
bool CloseByBox(const char* title) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return false;
  Window root = DefaultRootWindow(x);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool sent = false;
  if (XQueryTree(x, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) && name != nullptr) {
        if (std::string(name) == title) {
          XEvent event{};
          event.xclient.type = ClientMessage;
          event.xclient.window = children[i];
          event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
          event.xclient.format = 32;
          event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
          event.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
        }
        XFree(name);
      }
    }
    XFree(children);
  }
  XFlush(x);
  XCloseDisplay(x);
  return sent;
}

// Runs its function when the scope ends, on every way out.
template <typename Function>
struct AtScopeEnd {
  Function function;
  ~AtScopeEnd() { function(); }
};

TEST_F(ConfigWindowGuiTest, PostedCommandOpensOneWindowThatHidesAndComesBack) {
  platform::testing::TempFolder folder;
  Logger::GetInstance().Init(folder.File("KemvoAgent.log"), Logger::kDefaultMaxSize);
  const std::string trayClass = root.UniqueName(AGENT_WINDOW_CLASS);
  std::atomic<int> framesDrawn{0};
  ConfigWindowOptions options;
  options.services = &services;
  options.frameDrawn = [&](int, int) { framesDrawn.fetch_add(1); };
  std::atomic<int> runsEnded{0};
  GuiThreads gui([&](const std::atomic<bool>& shuttingDown) {
    GuiThreadMain(shuttingDown, options);
    runsEnded.fetch_add(1);
  });
  std::atomic<bool> agentEnded{false};
  std::thread agent([&] {
    TrayWindow tray(gui);
    if (tray.Create(trayClass)) tray.RunMessageLoop();
    agentEnded.store(true);
  });
  // A failed assertion below still ends the agent's loop and the window's
  // thread before what they use goes away.
  const AtScopeEnd endAll{[&] {
    bool exitPosted = false;
    const bool agentDone = WaitFor([&] {
      if (!exitPosted) {
        if (const auto target = platform::FindWindowByClass(trayClass))
          exitPosted = platform::PostWindowMessage(*target, platform::MESSAGE_COMMAND, ID_TRAY_EXIT, 0);
      }
      return agentEnded.load();
    });
    EXPECT_TRUE(agentDone) << "the agent's loop did not end";
    if (agent.joinable()) agent.join();
    EXPECT_TRUE(gui.ShutDown(30s)) << "the window's thread did not end";
    Logger::GetInstance().Close();
  }};
  ASSERT_TRUE(WaitFor([&] { return platform::FindWindowByClass(trayClass).has_value(); }));
  const auto post = [&](std::uint32_t command) {
    const auto target = platform::FindWindowByClass(trayClass);
    ASSERT_TRUE(target);
    ASSERT_TRUE(platform::PostWindowMessage(*target, platform::MESSAGE_COMMAND, command, 0));
  };
  const int made = GuiWindowsMade();

  post(ID_TRAY_CONFIGURE);
  ASSERT_TRUE(WaitFor([] { return IsGuiShown(); }));
  EXPECT_TRUE(platform::FindWindowByClass(GUI_WINDOW_CLASS));
  post(ID_TRAY_CONFIGURE);
  post(ID_TRAY_CONFIGURE);
  // Both later runs have asked the window to come back once they end; the
  // window takes that request at the start of a turn, so the second frame
  // drawn after it has taken it, and the close box below is not undone.
  ASSERT_TRUE(WaitFor([&] { return runsEnded.load() == 2; }));
  const int drawn = framesDrawn.load();
  ASSERT_TRUE(WaitFor([&] { return framesDrawn.load() >= drawn + 2; }));
  EXPECT_EQ(GuiWindowsMade(), made + 1);  // one window, raised again

  ASSERT_TRUE(CloseByBox(GUI_WINDOW_TITLE));
  ASSERT_TRUE(WaitFor([] { return !IsGuiShown(); }));
  EXPECT_TRUE(IsGuiRunning());  // hidden, not destroyed
  post(ID_TRAY_CONFIGURE);
  ASSERT_TRUE(WaitFor([] { return IsGuiShown(); }));
  EXPECT_EQ(GuiWindowsMade(), made + 1);

  // "Exit" closes the window first, then ends the agent's loop.
  ASSERT_TRUE(CloseByBox(GUI_WINDOW_TITLE));
  ASSERT_TRUE(WaitFor([] { return !IsGuiShown(); }));
  post(ID_TRAY_EXIT);
  ASSERT_TRUE(WaitFor([&] { return agentEnded.load(); }));
  agent.join();
  EXPECT_FALSE(IsGuiRunning());
  EXPECT_FALSE(platform::FindWindowByClass(GUI_WINDOW_CLASS));
  Logger::GetInstance().Close();
  const auto lines = testing::LogMessages(folder.File("KemvoAgent.log"));
  EXPECT_EQ(testing::CountOf(lines, "INFO Tray Menu: 'Configure' selected. Spawning GUI Thread."), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN Configuration window did not close within 5 s; exiting without waiting for it."),
            0);
}

}  // namespace
}  // namespace kemvo
