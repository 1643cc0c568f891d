// The configuration window on Windows: a Win32 window drawn with Direct3D 11.
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "AgentWindowInterface.h"
#include "ConfigFrame.h"
#include "ConfigWindow.h"
#include "ConfigWindowFiles.h"
#include "LogoImage.h"

// The backend's header leaves this declaration to its user, to avoid pulling in windows.h, so it
// is repeated here.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam,
                                                             LPARAM lParam);

namespace kemvo {

namespace {

constexpr wchar_t GUI_CLASS_NAME[] = L"KemvoAgentGUI_v1";
constexpr wchar_t GUI_TITLE[] = L"Kemvo Configuration";
constexpr DWORD HIDDEN_TURN_MS = 50;
constexpr DWORD OCCLUDED_TURN_MS = 10;

std::atomic<bool> g_guiRunning{false};
// Written by the owning thread and read by others: a later GuiThreadMain raises the window through
// it, and IsGuiShown asks about it.
std::atomic<HWND> g_guiHwnd{nullptr};
std::atomic<int> g_windowsMade{0};
// Used only by the thread that owns the window.
ID3D11Device* g_d3dDevice = nullptr;
ID3D11DeviceContext* g_d3dContext = nullptr;
IDXGISwapChain* g_swapChain = nullptr;
ID3D11RenderTargetView* g_backBufferView = nullptr;
// Set when the last Present reported the window as covered; RunFrames then tests for visibility
// before it draws again.
bool g_swapChainOccluded = false;
ID3D11ShaderResourceView* g_logoTexture = nullptr;
int g_logoWidth = 0;
int g_logoHeight = 0;

// Clears the pointer as well, so a second call does nothing and null tests elsewhere stay true to
// what exists.
template <typename T>
void Release(T*& object) {
  if (object == nullptr) return;
  object->Release();
  object = nullptr;
}

void CreateBackBufferView() {
  ID3D11Texture2D* backBuffer = nullptr;
  if (FAILED(g_swapChain->GetBuffer(0, IID_PPV_ARGS(&backBuffer)))) return;
  g_d3dDevice->CreateRenderTargetView(backBuffer, nullptr, &g_backBufferView);
  // GetBuffer added a reference and the view holds its own. Keeping this one would make a later
  // ResizeBuffers fail.
  backBuffer->Release();
}

void ReleaseBackBufferView() { Release(g_backBufferView); }

// On failure some of the objects may already exist; RunWindow calls DestroyD3DDevice in either
// case, and that accepts nulls.
bool CreateD3DDevice(HWND hwnd) {
  DXGI_SWAP_CHAIN_DESC sd{};
  sd.BufferCount = 2;
  sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  sd.BufferDesc.RefreshRate = {60, 1};
  sd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  sd.OutputWindow = hwnd;
  sd.SampleDesc = {1, 0};
  sd.Windowed = TRUE;
  sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL chosen{};
  const auto create = [&](D3D_DRIVER_TYPE type) {
    return D3D11CreateDeviceAndSwapChain(nullptr, type, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd,
                                         &g_swapChain, &g_d3dDevice, &chosen, &g_d3dContext);
  };
  HRESULT hr = create(D3D_DRIVER_TYPE_HARDWARE);
  // The software renderer is tried only when the hardware driver type is unsupported; other errors
  // end the attempt.
  if (hr == DXGI_ERROR_UNSUPPORTED) hr = create(D3D_DRIVER_TYPE_WARP);
  if (hr != S_OK) return false;
  CreateBackBufferView();
  return true;
}

// The view refers to the swap chain's buffer, so it goes first, and the device that made
// everything goes last.
void DestroyD3DDevice() {
  ReleaseBackBufferView();
  Release(g_swapChain);
  Release(g_d3dContext);
  Release(g_d3dDevice);
}

// Needs the device. On failure the texture pointer stays null, which RunFrames passes on as "no
// logo", so the result need not be checked.
bool LoadLogoTexture() {
  const std::optional<LogoImage> logo = DecodeEmbeddedLogo();
  if (!logo) return false;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(logo->size.width);
  desc.Height = static_cast<UINT>(logo->size.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data{};
  data.pSysMem = logo->rgba.data();
  // Bytes from one row to the next, at four bytes a pixel: a logo 100 pixels wide has a pitch of
  // 400.
  data.SysMemPitch = desc.Width * 4;
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(g_d3dDevice->CreateTexture2D(&desc, &data, &texture))) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  const HRESULT hr = g_d3dDevice->CreateShaderResourceView(texture, &view, &g_logoTexture);
  // The view keeps the texture alive by its own reference, so this one is given up whether or not
  // the view was made.
  texture->Release();
  if (FAILED(hr)) return false;
  g_logoWidth = logo->size.width;
  g_logoHeight = logo->size.height;
  return true;
}

LRESULT WINAPI GuiWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // ImGui sees each message first, as its mouse and keyboard input comes from here; a nonzero
  // answer means that it has dealt with the message.
  if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;
  switch (msg) {
    case WM_SIZE:
      // WM_SIZE also arrives while no device exists, and a minimised window has no area to draw.
      if (wParam != SIZE_MINIMIZED && g_d3dDevice != nullptr) {
        // ResizeBuffers fails while anything still refers to the old buffers, so the view is
        // released first and made anew for the new size. The zero count and unknown format keep
        // the present ones.
        ReleaseBackBufferView();
        g_swapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
        CreateBackBufferView();
      }
      return 0;
    case WM_CLOSE:
      // Handled here because the default handling of WM_CLOSE would destroy the window and so end
      // the loop.
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    case WM_GUI_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // This makes PumpMessages return false, the one way out of the loop in RunFrames, whichever
      // path destroyed the window.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

WNDCLASSEXW WindowClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_CLASSDC;
  wc.lpfnWndProc = GuiWndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_AGENT_ICON));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = GUI_CLASS_NAME;
  return wc;
}

// The height fit of the panel: the calling thread's active window, when its rectangles can be read.
void FitActiveWindow(int clientHeight) {
  // Null unless a window of this thread is active, so the height is not changed while the user
  // works in another program.
  const HWND hwnd = GetActiveWindow();
  RECT client{};
  RECT window{};
  if (hwnd == nullptr || !GetClientRect(hwnd, &client) || !GetWindowRect(hwnd, &window)) return;
  const int windowHeight = window.bottom - window.top;
  // SetWindowPos takes the outer height, so caption and borders are added. With an outer height of
  // 440 and a client height of 401 the frame takes 39; a wanted client height of 500 gives 539.
  const int newHeight = clientHeight + windowHeight - (client.bottom - client.top);
  if (std::abs(windowHeight - newHeight) > 2) {
    SetWindowPos(hwnd, nullptr, 0, 0, GUI_WINDOW_WIDTH, newHeight, SWP_NOMOVE | SWP_NOZORDER);
  }
}

// One turn's messages; false once WM_QUIT came.
bool PumpMessages() {
  MSG msg;
  bool done = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    // Only noted here, so that the queue is emptied before the loop ends.
    if (msg.message == WM_QUIT) done = true;
  }
  return !done;
}

void RenderFrame(PanelServices& services, const PanelHost& host, const ConfigWindowOptions& options) {
  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  DrawConfigFrame(services, ProcessPanelSession(), host);
  ImGui::Render();
  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // ImGui's renderer draws into the target that is bound, so the back buffer is bound and cleared
  // before it runs.
  g_d3dContext->OMSetRenderTargets(1, &g_backBufferView, nullptr);
  g_d3dContext->ClearRenderTargetView(g_backBufferView, clear);
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
  // Called before Present because the discard swap effect leaves the buffer's contents undefined
  // afterwards.
  if (options.frameDrawn) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    options.frameDrawn(static_cast<int>(size.x), static_cast<int>(size.y));
  }
  // The interval of 1 waits for the display's refresh, which sets the loop's pace while the window
  // is visible.
  g_swapChainOccluded = g_swapChain->Present(1, 0) == DXGI_STATUS_OCCLUDED;
}

void RunFrames(HWND hwnd, const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options) {
  std::optional<AgentPanelServices> agentServices;
  if (options.services == nullptr) agentServices.emplace(NetworkManager::GetInstance());
  PanelServices& services = options.services != nullptr ? *options.services : *agentServices;

  const std::string settingsFile = GuiSettingsFile();
  CreateGuiContext(options.fonts.empty() ? PanelFontCandidates() : options.fonts, settingsFile,
                   services.GetConfig().DarkMode);
  ImGui_ImplWin32_Init(hwnd);
  ImGui_ImplDX11_Init(g_d3dDevice, g_d3dContext);

  PanelHost host;
  host.hasLogo = g_logoTexture != nullptr;
  host.logo = (ImTextureID)g_logoTexture;
  host.logoWidth = static_cast<float>(g_logoWidth);
  host.logoHeight = static_cast<float>(g_logoHeight);
  host.fitHeight = FitActiveWindow;

  while (PumpMessages()) {
    // The agent is ending: the window goes as WM_GUI_CLOSE would take it.
    if (shuttingDown.load() && IsWindow(hwnd)) DestroyWindow(hwnd);
    // A window just destroyed counts as not visible, so the shutdown path also skips drawing and
    // goes round to PumpMessages, which finds the WM_QUIT.
    if (!IsWindowVisible(hwnd)) {
      Sleep(HIDDEN_TURN_MS);
      continue;
    }
    // The test flag presents nothing and only asks whether the window is still covered, so no
    // frame is built until it can be seen.
    if (g_swapChainOccluded && g_swapChain->Present(0, DXGI_PRESENT_TEST) == DXGI_STATUS_OCCLUDED) {
      Sleep(OCCLUDED_TURN_MS);
      continue;
    }
    g_swapChainOccluded = false;
    RenderFrame(services, host, options);
  }

  // The logo goes while the device still exists, and both backends go before the ImGui context
  // that holds their state.
  Release(g_logoTexture);
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
}

void RunWindow(const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options) {
  if (shuttingDown.load()) return;
  // S_FALSE, for a thread already initialised, is a success too and needs its own CoUninitialize.
  // After a failure there is nothing to balance, hence the SUCCEEDED tests on the ways out.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const WNDCLASSEXW wc = WindowClass(instance);
  // A class that is already registered is usable, so only other errors end the run.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    if (SUCCEEDED(com)) CoUninitialize();
    return;
  }
  // Made without WS_VISIBLE, so nothing shows until the device is ready. The size here is the
  // outer one, caption included; FitActiveWindow later corrects the height to the panel's.
  const HWND hwnd = CreateWindowExW(0, GUI_CLASS_NAME, GUI_TITLE, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                    (GetSystemMetrics(SM_CXSCREEN) - GUI_WINDOW_WIDTH) / 2,
                                    (GetSystemMetrics(SM_CYSCREEN) - GUI_WINDOW_HEIGHT) / 2, GUI_WINDOW_WIDTH,
                                    GUI_WINDOW_HEIGHT, nullptr, nullptr, instance, nullptr);
  // From here on a later "Configure" can find the window; before this it finds null and does
  // nothing.
  g_guiHwnd.store(hwnd);
  if (hwnd != nullptr && CreateD3DDevice(hwnd)) {
    g_windowsMade.fetch_add(1);
    LoadLogoTexture();
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(hwnd);
    RunFrames(hwnd, shuttingDown, options);
  }
  DestroyD3DDevice();
  // After RunFrames the window is already gone; this is for a device that could not be made. The
  // class can be unregistered only once its windows no longer exist.
  if (hwnd != nullptr && IsWindow(hwnd)) DestroyWindow(hwnd);
  UnregisterClassW(GUI_CLASS_NAME, instance);
  g_guiHwnd.store(nullptr);
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

void GuiThreadMain(const std::atomic<bool>& shuttingDown, const ConfigWindowOptions& options) {
  bool expected = false;
  // A failed exchange means that another thread owns the window. This thread then only raises it,
  // through the published handle, and ends.
  if (!g_guiRunning.compare_exchange_strong(expected, true)) {
    const HWND hwnd = g_guiHwnd.load();
    if (hwnd != nullptr && IsWindow(hwnd)) {
      // A minimised window is restored first, since SW_SHOW alone would leave it minimised.
      if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
      ShowWindow(hwnd, SW_SHOW);
      SetForegroundWindow(hwnd);
    }
    return;
  }
  // Released on every way out, so that a later "Configure" tries again.
  struct Ownership {
    ~Ownership() { g_guiRunning.store(false); }
  } ownership;
  RunWindow(shuttingDown, options);
}

bool IsGuiRunning() { return g_guiRunning.load(); }

bool IsGuiShown() {
  const HWND hwnd = g_guiHwnd.load();
  // A minimised window still counts as visible to Windows, so it is reported as shown.
  return hwnd != nullptr && IsWindowVisible(hwnd);
}

int GuiWindowsMade() { return g_windowsMade.load(); }

}  // namespace kemvo
