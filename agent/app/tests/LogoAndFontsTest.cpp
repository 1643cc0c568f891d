/*
 * Checks the panel's picture, font and settings file helpers. Logos are encoded in memory, some
 * are then damaged, and the decoder has to scale or refuse them. The font tests offer lists of
 * candidate files to an empty ImGui font atlas and count what was added, and the last test follows
 * the settings path into a newly created context.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigFrame.h"
#include "ConfigWindowFiles.h"
#include "LogoImage.h"
#include "ScopedTestRoot.h"
#include "TestFiles.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace kemvo {
namespace {

// Encodes an image whose bytes are all 0x80. The writer hands its output to the callback, possibly
// in several pieces, so each is appended to the vector passed as context.
std::vector<unsigned char> Png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0x80);
  std::vector<unsigned char> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
      },
      &png, width, height, 4, pixels.data(), width * 4);
  return png;
}

void SetBigEndian(std::vector<unsigned char>& png, std::size_t offset, std::uint32_t value) {
  // PNG stores integers with the most significant byte first: 8000 is 0x1F40 and is written as 00
  // 00 1F 40.
  for (int i = 0; i < 4; ++i) png[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

TEST(LogoImage, FitTable) {
  struct Case {
    int w, h;
    std::optional<std::pair<int, int>> fitted;
  };
  // The longer side is brought down to 150 and the other follows with its fraction dropped: 151x10
  // gives 10 * 150 / 151 = 9.93, so 9. For 8000x1 the height would be 0.02, thus 0, and there is
  // no size to return. Images already within 150 keep theirs.
  const Case cases[] = {
      {1980, 291, {{150, 22}}}, {600, 88, {{150, 22}}},   {291, 1980, {{22, 150}}}, {150, 150, {{150, 150}}},
      {100, 40, {{100, 40}}},   {151, 151, {{150, 150}}}, {300, 200, {{150, 100}}}, {151, 10, {{150, 9}}},
      {1, 1, {{1, 1}}},         {8000, 1, std::nullopt},  {0, 10, std::nullopt},    {10, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto fitted = FitLogo(c.w, c.h);
    ASSERT_EQ(fitted.has_value(), c.fitted.has_value()) << c.w << "x" << c.h;
    if (!fitted) continue;
    EXPECT_EQ(std::make_pair(fitted->width, fitted->height), *c.fitted) << c.w << "x" << c.h;
  }
}

TEST(LogoImage, TheEmbeddedLogoDecodesToTheTextureSize) {
  const auto logo = DecodeEmbeddedLogo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size.width, 150);
  EXPECT_EQ(logo->size.height, 22);
  ASSERT_EQ(logo->rgba.size(), 150u * 22u * 4u);
  // Transparent around the mark, opaque in it.
  EXPECT_EQ(logo->rgba[3], 0);
  // Alpha is the fourth byte of a pixel, so the scan starts at 3 and steps by 4.
  bool opaque = false;
  for (std::size_t i = 3; i < logo->rgba.size(); i += 4) opaque = opaque || logo->rgba[i] == 255;
  EXPECT_TRUE(opaque);
}

TEST(LogoImage, ImagesAreScaledToFitOrKeptWhenTheyFit) {
  // Both temporaries live until the full expression ends, so the pointer stays valid during the
  // call. They are separate vectors with equal content, which makes the size of one right for the
  // other.
  auto logo = DecodeLogo(Png(1980, 291).data(), Png(1980, 291).size());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size.width, 150);
  EXPECT_EQ(logo->size.height, 22);
  const auto small = Png(40, 20);
  logo = DecodeLogo(small.data(), small.size());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size.width, 40);
  EXPECT_EQ(logo->size.height, 20);
  EXPECT_EQ(logo->rgba.size(), 40u * 20u * 4u);
}

TEST(LogoImage, BrokenImagesAreRefused) {
  const auto good = Png(40, 20);
  EXPECT_FALSE(DecodeLogo(nullptr, 0));
  const std::string text = "not an image at all";
  EXPECT_FALSE(DecodeLogo(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  EXPECT_FALSE(DecodeLogo(good.data(), 30));               // cut inside its header
  EXPECT_FALSE(DecodeLogo(good.data(), good.size() / 2));  // cut inside its pixels

  // The header's width and height (bytes 16 and 20): zero, too large, overflowing.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 20},
                             {40, 0},
                             {100000, 20},
                             {0x7FFFFFFF, 0x7FFFFFFF},
                             {65536, 65536},
                             {8000, 1}}) {
    // Each case starts from an intact copy. The signature takes 8 bytes and the first chunk's
    // length and type another 8, which puts the width at 16. 65536 x 65536 is 2^32 and wraps to 0
    // in 32 bits, while 8000 x 1 is a plausible header that fails only because its scaled height
    // is 0.
    auto bad = good;
    SetBigEndian(bad, 16, w);
    SetBigEndian(bad, 20, h);
    EXPECT_FALSE(DecodeLogo(bad.data(), bad.size())) << w << "x" << h;
  }
}

// A new context for each test, so the font atlas starts empty and the font counts below begin at
// 0.
class PanelFonts : public ::testing::Test {
 protected:
  PanelFonts() { ImGui::CreateContext(); }
  ~PanelFonts() override { ImGui::DestroyContext(); }
  platform::testing::TempFolder folder;
};

TEST_F(PanelFonts, MissingOrBrokenFilesFallBackToTheBuiltInFont) {
  const std::string garbage = folder.File("garbage.ttf");
  std::ofstream(garbage) << "this is not a font";
  const std::string empty = folder.File("empty.ttf");
  // Opening the stream creates the file, and the temporary closes it at once. With parentheses the
  // line would declare a variable named empty instead.
  std::ofstream{empty};
  EXPECT_FALSE(IsUsableFontFile(folder.File("missing.ttf")));
  EXPECT_FALSE(IsUsableFontFile(garbage));
  EXPECT_FALSE(IsUsableFontFile(empty));
  EXPECT_FALSE(IsUsableFontFile(folder.File("")));  // a folder
  EXPECT_FALSE(AddPanelFont(ImGui::GetIO(), {folder.File("missing.ttf"), garbage, empty}));
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 0);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // ImGui adds its default font when an atlas without fonts is built, which takes the count from 0
  // to 1.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);  // the built-in font
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
}

TEST_F(PanelFonts, TheFirstUsableCandidateIsTaken) {
  std::string present;
  for (const std::string& path : PanelFontCandidates()) {
    if (IsUsableFontFile(path)) {
      present = path;
      break;
    }
  }
  if (present.empty()) GTEST_SKIP() << "no font of the system's font folder is installed here";
  const std::string copy = folder.File("font.ttf");
  std::ofstream(copy, std::ios::binary) << std::ifstream(present, std::ios::binary).rdbuf();
  // The missing file is passed over and the copy is taken. The search stops there: present is
  // usable as well, yet only one font is added.
  ASSERT_TRUE(AddPanelFont(ImGui::GetIO(), {folder.File("missing.ttf"), copy, present}));
  ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
  EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData[0].SizePixels, PANEL_FONT_SIZE);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
}

TEST(GuiSettingsFile, KeptInTheUsersSettingsFolder) {
  platform::testing::ScopedTestRoot root;
  const std::string file = GuiSettingsFile();
  ASSERT_FALSE(file.empty());
  // The bare name is ImGui's default and would put the file in whatever the working directory
  // happens to be.
  EXPECT_NE(file, "imgui.ini");
  EXPECT_EQ(std::filesystem::path(file).filename(), "imgui.ini");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(file).parent_path()));
#ifdef _WIN32
  EXPECT_EQ(std::filesystem::path(file).parent_path().filename(), "Kemvo");
#else
  const char* kemvoRoot = std::getenv("KEMVO_ROOT");
  ASSERT_NE(kemvoRoot, nullptr);
  // Searching backwards from position 0 can match only at the start, so 0 means the path begins
  // with the root.
  EXPECT_EQ(file.rfind(kemvoRoot, 0), 0u) << file;
#endif

  CreateGuiContext({}, file, true);
  // IniFilename is a bare pointer, so its text has to stay alive as long as the context; file
  // does, as the context is destroyed before the test returns.
  EXPECT_STREQ(ImGui::GetIO().IniFilename, file.c_str());
  EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace kemvo
