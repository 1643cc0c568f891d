#pragma once
// The configuration window's look: fixed sizes and roundings, and the colours
// of the dark and the light theme.

namespace kemvo {

// Writes the theme into the current Dear ImGui context's style. Only the sizes
// and the twenty colours of the themes change; every other colour keeps what
// the context had, so switching back and forth never accumulates.
void ApplyGuiStyle(bool dark);

}  // namespace kemvo
