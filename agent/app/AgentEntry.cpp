// The agent program's entry point: the Windows one for Kemvo_Agent.exe, main()
// for the Linux kemvo-agent.
#ifdef _WIN32
#include <windows.h>
#endif

#include "Agent_Main.h"
#ifdef KEMVO_HAVE_CONFIG_WINDOW
#include "ConfigWindow.h"
#endif

namespace {

int Run() {
  kemvo::AgentOptions options;
#ifdef KEMVO_HAVE_CONFIG_WINDOW
  options.guiThreadMain = [](const std::atomic<bool>& shuttingDown) { kemvo::GuiThreadMain(shuttingDown); };
#endif
  return kemvo::RunAgent(options);
}

}  // namespace

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return Run(); }
#else
int main() { return Run(); }
#endif
