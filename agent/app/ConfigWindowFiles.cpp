/*
 * Finds the font and the settings file that the window uses, and returns their locations as UTF-8
 * paths. A font goes through three steps: a platform list of candidate paths, a check of a file's
 * first four bytes, and the load into ImGui's font atlas, which stops at the first success. The
 * settings path is worked out separately and is empty when its folder cannot be had.
 */
#include "ConfigWindowFiles.h"

#include <array>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#else
#include "platform/StandInPaths.h"
#endif

namespace kemvo {

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* text) {
  // A length of -1 makes the count include the terminating null: "abc" needs 4 bytes, so the
  // string is made 4 long, filled, then cut to 3.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return "";
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), needed, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(needed - 1));
  return out;
}

std::string FontFolder() {
  wchar_t windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length written, so the buffer holds no
  // usable path then.
  if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\Fonts\\";
  return Utf8(windows) + "\\Fonts\\";
}
#endif

}  // namespace

std::vector<std::string> PanelFontCandidates() {
#ifdef _WIN32
  const std::string folder = FontFolder();
  return {folder + "segoeui.ttf", folder + "arial.ttf"};
#else
  // Liberation Sans has Arial's metrics, so the panel's fixed layout fits as on Windows.
  return {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
#endif
}

bool IsUsableFontFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<char, 4> tag{};
  // A file that could not be opened fails here too, as does one shorter than four bytes.
  if (!file.read(tag.data(), tag.size())) return false;
  static constexpr std::array<std::array<char, 4>, 4> signatures = {{
      {'\x00', '\x01', '\x00', '\x00'},  // TrueType
      {'t', 'r', 'u', 'e'},              // TrueType (Apple)
      {'O', 'T', 'T', 'O'},              // OpenType with outlines
      {'t', 't', 'c', 'f'},              // collection
  }};
  for (const auto& signature : signatures) {
    if (tag == signature) return true;
  }
  return false;
}

bool AddPanelFont(ImGuiIO& io, const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (IsUsableFontFile(path) && io.Fonts->AddFontFromFileTTF(path.c_str(), PANEL_FONT_SIZE) != nullptr) {
      return true;
    }
  }
  return false;
}

std::string GuiSettingsFile() {
#ifdef _WIN32
  PWSTR appData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &appData))) return "";
  const std::wstring folder = std::wstring(appData) + L"\\Kemvo";
  CoTaskMemFree(appData);
  CreateDirectoryW(folder.c_str(), nullptr);
  // CreateDirectoryW also fails when the folder already exists, so its result is not used; what
  // counts is that the path exists now.
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
  return Utf8(folder.c_str()) + "\\imgui.ini";
#else
  const std::string folder = platform::UserSettingsFolder();
  if (!platform::MakePrivateFolders(folder)) return "";
  return folder + "/imgui.ini";
#endif
}

}  // namespace kemvo
