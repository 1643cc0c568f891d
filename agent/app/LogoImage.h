#pragma once
// The product logo shown in the configuration window: a PNG made for this
// program, embedded in it, decoded and scaled to fit the window's corner.

#include <cstddef>
#include <optional>
#include <vector>

namespace kemvo {

// The texture holds the logo at most this many pixels wide and high.
inline constexpr int LOGO_TEXTURE_BOX = 150;
// Larger images are refused before they are decoded.
inline constexpr int LOGO_MAX_SIDE = 8192;

struct LogoSize {
  int width = 0;
  int height = 0;
};

// The size of an image fitted into box x box with its aspect kept (the
// shorter side truncated); an image that fits keeps its size. A side that
// would become 0 gives nothing.
std::optional<LogoSize> FitLogo(int width, int height, int box = LOGO_TEXTURE_BOX);

struct LogoImage {
  LogoSize size;
  std::vector<unsigned char> rgba;  // width x height x 4 bytes, rows top down
};

// Decodes a PNG and scales it to fit LOGO_TEXTURE_BOX. Nothing when the data
// is not a PNG, or its size is zero, larger than LOGO_MAX_SIDE or does not fit.
std::optional<LogoImage> DecodeLogo(const unsigned char* data, std::size_t size);

// The logo embedded in the program.
std::optional<LogoImage> DecodeEmbeddedLogo();

}  // namespace kemvo
