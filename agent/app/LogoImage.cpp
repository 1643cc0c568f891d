/*
 * Turns PNG bytes into RGBA pixels small enough for the logo texture. The image's header is read
 * first and its size checked, then the target size is computed, and only after that are the pixels
 * decoded and resampled into the result's own buffer. A stage that fails ends the work with an
 * empty optional, so the caller gets a whole image or none.
 */
#include "LogoImage.h"

#include <climits>
#include <memory>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

// The embedded PNG, generated from KemvoLogo.png at build time.
extern const unsigned char KEMVO_LOGO_PNG[];
extern const std::size_t KEMVO_LOGO_PNG_SIZE;

namespace kemvo {

std::optional<LogoSize> FitLogo(int width, int height, int box) {
  if (width <= 0 || height <= 0) return std::nullopt;
  LogoSize fitted{width, height};
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float side = static_cast<float>(box);
  // With a box of 150, 600 x 200 has the ratio 3 and becomes 150 x 50, while 300 x 600 has 0.5 and
  // becomes 75 x 150. A square takes the else branch with the ratio 1.
  if (w > side || h > side) {
    const float ratio = w / h;
    if (w > h) {
      fitted = {box, static_cast<int>(side / ratio)};
    } else {
      fitted = {static_cast<int>(side * ratio), box};
    }
  }
  if (fitted.width <= 0 || fitted.height <= 0) return std::nullopt;
  return fitted;
}

std::optional<LogoImage> DecodeLogo(const unsigned char* data, std::size_t size) {
  // stb_image takes the length as an int, so a larger size must be refused before the cast.
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int length = static_cast<int>(size);
  int width = 0;
  int height = 0;
  int channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return std::nullopt;
  if (width <= 0 || height <= 0 || width > LOGO_MAX_SIDE || height > LOGO_MAX_SIDE) return std::nullopt;
  const std::optional<LogoSize> fitted = FitLogo(width, height);
  if (!fitted) return std::nullopt;

  // The 4 asks for RGBA whatever the file holds; channels still reports the file's own count. The
  // deleter frees stb's buffer on every return below.
  const std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, 4), stbi_image_free);
  // The load has written width and height again, and the resize relies on them for the source's
  // extent and stride.
  if (!pixels || width <= 0 || height <= 0 || width > LOGO_MAX_SIDE || height > LOGO_MAX_SIDE)
    return std::nullopt;

  LogoImage logo;
  logo.size = *fitted;
  logo.rgba.resize(static_cast<std::size_t>(fitted->width) * static_cast<std::size_t>(fitted->height) * 4);
  // Scaled also when the size stays: one path for every image.
  if (!stbir_resize_uint8(pixels.get(), width, height, width * 4, logo.rgba.data(), fitted->width,
                          fitted->height, fitted->width * 4, 4)) {
    return std::nullopt;
  }
  return logo;
}

std::optional<LogoImage> DecodeEmbeddedLogo() { return DecodeLogo(KEMVO_LOGO_PNG, KEMVO_LOGO_PNG_SIZE); }

}  // namespace kemvo
