// The agent program's entry point: the Windows one for Kemvo_Agent.exe, main()
// for the Linux kemvo-agent.
#ifdef _WIN32
#include <windows.h>
#endif

#include "Agent_Main.h"

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return kemvo::RunAgent({}); }
#else
int main() { return kemvo::RunAgent({}); }
#endif
