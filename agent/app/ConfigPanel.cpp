/*
 * Draws one frame of the configuration panel with Dear ImGui, from the logo and status line down
 * to the version. RenderAgentUI copies the configuration, lets the widgets edit the copy and notes
 * whether something changed; the differences go to the live configuration after the window has
 * ended. What to show is decided by the panel model, while the functions here place and colour it.
 * PanelSession carries what must last from one frame to the next. Stream actions, such as the
 * Reset button, skip the copy and call the services at once.
 */
#include "ConfigPanel.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Theme.h"

namespace kemvo {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse;
constexpr float LOGO_BOX = 125.0f;
constexpr float LOGO_MARGIN = 15.0f;
constexpr float LABEL_WIDTH = 180.0f;
constexpr float INPUT_WIDTH = 150.0f;
constexpr float SINGLE_TABLE_WIDTH = 350.0f;
constexpr int FAST_STEP = 100;
constexpr int CHILD_EXTRA_HEIGHT = 35;

struct Palette {
  ImVec4 green, yellow, red, heading;
};

// The light theme takes darker shades, which stand out against its pale background.
Palette PaletteFor(bool dark) {
  if (dark) {
    return {{0.1f, 0.8f, 0.1f, 1.0f},
            {0.9f, 0.8f, 0.1f, 1.0f},
            {0.9f, 0.2f, 0.2f, 1.0f},
            {0.8f, 0.4f, 1.0f, 1.0f}};
  }
  return {{0.0f, 0.5f, 0.0f, 1.0f},
          {0.65f, 0.45f, 0.0f, 1.0f},
          {0.8f, 0.1f, 0.1f, 1.0f},
          {0.5f, 0.0f, 0.8f, 1.0f}};
}

ImVec4 ToneColour(const Palette& palette, Tone tone) {
  switch (tone) {
    case Tone::Green:
      return palette.green;
    case Tone::Yellow:
      return palette.yellow;
    case Tone::Red:
      return palette.red;
    // Plain follows the theme's own text colour, so it needs no palette entry.
    default:
      return ImGui::GetStyleColorVec4(ImGuiCol_Text);
  }
}

// Texts from outside (a manager's name, an owner's address) never pass through a format.
void ColouredText(const ImVec4& colour, const std::string& text) {
  // The push must be matched by the pop below, or the colour would spread to the widgets drawn
  // afterwards.
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void DisabledText(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// Moves only the cursor's x position, so it must come directly before the item it centres. A text
// 100 wide in a window 600 wide starts at (600 - 100) * 0.5 = 250.
void CentreFor(const std::string& text) {
  ImGui::SetCursorPosX((ImGui::GetWindowWidth() - ImGui::CalcTextSize(text.c_str()).x) * 0.5f);
}

void Heading(const std::string& text, bool dark) {
  CentreFor(text);
  ColouredText(PaletteFor(dark).heading, text);
}

// The visible gap is a little larger than height, because ImGui adds its item spacing after the
// dummy item.
void Spacer(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

void DrawLogo(const PanelHost& host, float windowWidth) {
  if (!host.hasLogo) return;
  float w = host.logoWidth;
  float h = host.logoHeight;
  // Shrinks an oversized logo to the box and keeps its proportions: 250 x 100 has ratio 2.5 and
  // becomes 125 x 50, while 100 x 250 has ratio 0.4 and becomes 50 x 125. A logo that already fits
  // is not enlarged.
  if (w > LOGO_BOX || h > LOGO_BOX) {
    const float ratio = w / h;
    if (w > h) {
      w = LOGO_BOX;
      h = LOGO_BOX / ratio;
    } else {
      h = LOGO_BOX;
      w = ratio * LOGO_BOX;
    }
  }
  // The logo takes no room in the layout.
  const ImVec2 back = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(windowWidth - w - LOGO_MARGIN, LOGO_MARGIN));
  ImGui::Image(host.logo, ImVec2(w, h), ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f));
  ImGui::SetCursorPos(back);
}

void DrawStatus(const StatusLine& status, const Palette& palette, const AppConfig& cfg, float windowWidth) {
  Heading("Status", cfg.DarkMode);
  constexpr float radius = 6.0f;
  constexpr float gap = 12.0f;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Dot and text are centred as one block, with gap being the dot's diameter. With a spacing of 8
  // and a text 100 wide the block is 120; in a window 600 wide it starts at 240 and its text at
  // 260.
  const float total = gap + spacing + ImGui::CalcTextSize(status.text.c_str()).x;
  const float x0 = (windowWidth - total) * 0.5f;
  ImGui::SetCursorPosX(x0);
  // The draw list works in screen coordinates, unlike SetCursorPosX, which is relative to the
  // window. The circle also takes no room in the layout, so the cursor is moved past it by hand.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + radius, at.y + ImGui::GetFontSize() * 0.5f),
                                              radius, ImGui::GetColorU32(ToneColour(palette, status.dot)));
  ImGui::SetCursorPosX(x0 + gap + spacing);
  ImGui::TextUnformatted(status.text.c_str());
  if (IsOwned(cfg)) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "Sample Rate: %d Hz", static_cast<int>(cfg.SampleRate));
    CentreFor(rate);
    DisabledText(rate);
  }
}

// One frame's copy of the configuration and whether the frame changed it.
struct FrameEdits {
  AppConfig cfg;
  bool changed = false;
};

void DrawSettingsRows(PanelServices& services, PanelSession& session, FrameEdits& edits, float windowWidth) {
  AppConfig& cfg = edits.cfg;
  // Centres label column and widget column together. With a window 600 wide and a spacing of 8 the
  // block is 180 + 8 + 150 = 338, so labels start at 131 and widgets at 311.
  const float fX = (windowWidth - (LABEL_WIDTH + ImGui::GetStyle().ItemSpacing.x + INPUT_WIDTH)) * 0.5f;
  const auto DrawRow = [&](const char* label, const auto& widget) {
    ImGui::SetCursorPosX(fX);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(fX + LABEL_WIDTH);
    widget();
  };

  DrawRow("Number of Channels:", [&] {
    ImGui::SetNextItemWidth(INPUT_WIDTH);
    const std::string preview = std::to_string(cfg.InputChannels) + " Channels";
    // The return leaves only this row's lambda. EndCombo may be called only when BeginCombo
    // returned true.
    if (!ImGui::BeginCombo("##Ch", preview.c_str())) return;
    for (const int count : ChannelChoices(services.GetMaxChannels())) {
      const std::string entry = std::to_string(count) + " Channels";
      if (ImGui::Selectable(entry.c_str(), count == cfg.InputChannels)) {
        // Both directions take the same count; the preview and the selected entry are read from
        // InputChannels alone.
        cfg.OutputChannels = count;
        cfg.InputChannels = count;
        edits.changed = true;
      }
    }
    ImGui::EndCombo();
  });
  DrawRow("Enable Transmission (Tx):", [&] {
    if (ImGui::Checkbox("##Tx", &cfg.TxEnable)) edits.changed = true;
  });
  DrawRow("ASIO Buffer:", [&] {
    ImGui::SetNextItemWidth(INPUT_WIDTH);
    // The field edits a local value because a report may be old text handed back by the library.
    // The configuration changes only once IsEdit has confirmed a new entry.
    int value = cfg.BufferSize;
    const bool reported = ImGui::InputInt("##ABuf", &value, 0, FAST_STEP);
    if (session.asioBufferTyped.IsEdit(reported, value)) {
      cfg.BufferSize = value;
      ApplyAsioBufferEdit(cfg);
      edits.changed = true;
    }
  });
  DrawRow("Network Buffer:", [&] {
    ImGui::SetNextItemWidth(INPUT_WIDTH);
    const char* modes[] = {"Follow DAW", "Manual"};
    if (!ImGui::BeginCombo("##NBufM", modes[IsManualNetBuffer(cfg) ? 1 : 0])) return;
    for (int i = 0; i < 2; ++i) {
      if (ImGui::Selectable(modes[i], i == (IsManualNetBuffer(cfg) ? 1 : 0))) {
        // The list index is the stored mode: 0 is NET_BUFFER_FOLLOW and 1 is NET_BUFFER_MANUAL, so
        // the order of the names in modes must not change.
        cfg.NetBufferMode = i;
        edits.changed = true;
      }
    }
    ImGui::EndCombo();
  });

  // Tested after the combo above, so a newly chosen mode already takes effect in this frame:
  // switching to follow copies the ASIO buffer at once.
  if (IsManualNetBuffer(cfg)) {
    ImGui::SetCursorPosX(fX + LABEL_WIDTH);
    ImGui::SetNextItemWidth(INPUT_WIDTH);
    const int before = cfg.RemoteBufferSize;
    int value = cfg.RemoteBufferSize;
    const bool reported = ImGui::InputInt("##ManNet", &value, 0, FAST_STEP);
    // IsItemActivated refers to the last item, so nothing may be drawn between the field and this
    // line. It is true in the frame where editing begins, before a digit has replaced the value.
    if (ImGui::IsItemActivated()) session.manualBufferEditStart = before;
    if (session.manualBufferTyped.IsEdit(reported, value)) {
      cfg.RemoteBufferSize = value;
      ApplyManualBufferEdit(cfg, session);
      // Compared with the value before this frame, since the diagnostics code may or may not alter
      // the size. Typing the code over 256 at 48000 Hz stores 24, 52, 520 and 2048 on the way; the
      // last digit then brings back 256, which differs from 2048 and must be written.
      edits.changed = edits.changed || cfg.RemoteBufferSize != before;
    }
  } else if (FollowAsioBuffer(cfg)) {
    edits.changed = true;
  }
  // Runs in each frame, even without an edit, because the sizes or the sample rate may have
  // changed outside the panel.
  if (CorrectBuffers(cfg)) edits.changed = true;
}

void DrawInterface(PanelServices& services) {
  const std::string line = InterfaceLine(services.GetInterfaceIp(), services.EnumerateAdapters());
  CentreFor(line);
  ImGui::TextUnformatted(line.c_str());
}

void DrawInputTable(const std::vector<InputRow>& rows, const Palette& palette, ImVec2 size) {
  // EndChild is due whatever BeginChild returns, whereas EndTable is due only after a BeginTable
  // that returned true.
  ImGui::BeginChild("InC", size, true, ImGuiWindowFlags_NoScrollbar);
  ImGui::TextUnformatted("Input Streams");
  if (ImGui::BeginTable("InT", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("Multicast", ImGuiTableColumnFlags_WidthFixed, size.x * 0.55f);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, size.x * 0.35f);
    ImGui::TableHeadersRow();
    for (const InputRow& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::TextUnformatted(row.address.c_str());
      ImGui::TableSetColumnIndex(1);
      ColouredText(ToneColour(palette, row.tone), row.state);
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

void DrawDropDot(DropDot dot, const Palette& palette) {
  if (dot == DropDot::Absent) {
    // The empty text still gives the cell an item, without drawing a dot.
    DisabledText("");
    return;
  }
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The centre works out to half the cell's width: in a cell 50 wide it is (50 - 10) * 0.5 + 5 =
  // 25.
  ImGui::GetWindowDrawList()->AddCircleFilled(
      ImVec2(cell.x + (width - 10.0f) * 0.5f + 5.0f, cell.y + ImGui::GetFontSize() * 0.5f), 5.0f,
      ImGui::GetColorU32(dot == DropDot::Red ? palette.red : palette.yellow));
}

void DrawOutputRow(PanelServices& services, const OutputRow& row, const Palette& palette, bool diagnostics,
                   double now) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::TextUnformatted(row.address.c_str());
  ImGui::TableSetColumnIndex(1);
  char level[32];
  switch (row.state) {
    case OutputRow::State::Inactive:
      ColouredText(palette.yellow, "Inactive");
      break;
    case OutputRow::State::Requested:
      // Requested but not yet reported: the status cell stays blank.
      break;
    case OutputRow::State::Failed:
      ColouredText(palette.red, "Failed");
      break;
    case OutputRow::State::Level:
      // Many frames are drawn between two reports. Without the clear, one drained report would be
      // recorded as a new drop in frame after frame.
      if (row.drained) {
        services.RecordBufferDrop(row.id, now);
        services.ClearBufferStatus(row.id);
      }
      std::snprintf(level, sizeof level, "%d / %d", row.max, row.min);
      ColouredText(palette.green, level);
      break;
  }
  // The third column exists only in diagnostics mode; DrawOutputTable gets the same flag and
  // creates two columns without it.
  if (!diagnostics) return;
  ImGui::TableSetColumnIndex(2);
  DrawDropDot(row.dot, palette);
}

void DrawOutputTable(PanelServices& services, const std::vector<OutputRow>& rows, const Palette& palette,
                     bool diagnostics, double now, ImVec2 size) {
  ImGui::BeginChild("OutC", size, true, ImGuiWindowFlags_NoScrollbar);
  ImGui::TextUnformatted("Output Streams");
  ImGui::SameLine(size.x - 95.0f);
  if (ImGui::SmallButton("Reset")) services.SendBufferReset();
  ImGui::SameLine();
  if (ImGui::SmallButton("Clear")) services.SendBufferStatusReset();
  if (ImGui::BeginTable("OutT", diagnostics ? 3 : 2,
                        ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_NoSavedSettings)) {
    // For stretched columns these numbers are weights, not pixels: the free width is shared out as
    // 110 : 85 : 50, or 110 : 85 without the drops column.
    ImGui::TableSetupColumn("Multicast", ImGuiTableColumnFlags_WidthStretch, 110.0f);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch, 85.0f);
    if (diagnostics) ImGui::TableSetupColumn("Drops", ImGuiTableColumnFlags_WidthStretch, 50.0f);
    ImGui::TableHeadersRow();
    for (const OutputRow& row : rows) DrawOutputRow(services, row, palette, diagnostics, now);
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

void DrawStreams(PanelServices& services, PanelSession& session, const AppConfig& cfg, const Palette& palette,
                 double now, float windowWidth) {
  // The time is stored together with the request, so that the following frames do not ask again
  // until the interval has passed.
  if (BufferStatusDue(session, cfg, now)) {
    services.RequestBufferStatus();
    session.lastBufferStatusRequest = now;
  }
  // Held in named locals because OutputTables keeps references to the three output tables, which
  // must stay alive while the rows are made.
  const std::vector<InputStreamStatus> inS = services.GetInputStreamStates();
  const BufferStatusTable outS = services.GetBufferStatus();
  const std::set<int> reqS = services.GetActiveStreamIds();
  const DropStatsTable dropS = services.GetDropStats();

  const std::vector<OutputRow> outputRows = MakeOutputRows(cfg, {outS, reqS, dropS}, now);
  const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
  const float childW = cfg.TxEnable ? half : SINGLE_TABLE_WIDTH;
  const int rows = TableRows(inS.size(), static_cast<int>(outputRows.size()), cfg.TxEnable);
  // The two extra lines are for the title and the column headers. Three rows with a line height of
  // 17 give 5 * 17 + 35 = 120. Both tables share this height, so they end level.
  const float childH =
      static_cast<float>(rows + 2) * ImGui::GetTextLineHeightWithSpacing() + CHILD_EXTRA_HEIGHT;
  // With transmission off the input table stands alone, at its fixed width and centred.
  if (!cfg.TxEnable) ImGui::SetCursorPosX((windowWidth - childW) * 0.5f);

  DrawInputTable(MakeInputRows(inS), palette, ImVec2(childW, childH));
  if (cfg.TxEnable) {
    ImGui::SameLine();
    DrawOutputTable(services, outputRows, palette, session.showDropDiagnostics, now, ImVec2(half, childH));
  }
}

void DrawDropsHint(PanelServices& services, const PanelSession& session, const AppConfig& cfg,
                   const Palette& palette) {
  // Asks for the statistics again instead of reusing those of DrawStreams, which were taken before
  // its rows recorded their drops.
  if (!ShowDropsHint(session, cfg, services.GetDropStats())) return;
  Spacer(5.0f);
  const std::string hint = "Drops detected, consider increasing Network Buffer";
  CentreFor(hint);
  ColouredText(palette.yellow, hint);
  Spacer(2.0f);
}

void DrawVersion(PanelServices& services, PanelSession& session) {
  // An empty answer is kept as well: the optional tells "not asked yet" from "no version found".
  if (!session.installedVersion) session.installedVersion = services.GetInstalledVersion();
  const std::string text = VersionText(*session.installedVersion);
  Spacer(2.0f);
  CentreFor(text);
  DisabledText(text);
}

void FitHeight(const PanelHost& host) {
  if (!host.fitHeight) return;
  // The cursor now stands below the last item, so its position measures the content: 600 with a
  // padding of 8 asks for 628. This has to stay the last step before End, or later items would not
  // be counted.
  const float want = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y + 20.0f;
  host.fitHeight(static_cast<int>(want));
}

}  // namespace

void RenderAgentUI(PanelServices& services, PanelSession& session, const PanelHost& host) {
  // Kept unchanged through the frame as the base against which the edits are compared.
  const AppConfig begin = services.GetConfig();
  FrameEdits edits{begin};
  AppConfig& cfg = edits.cfg;
  // Chosen before the theme button is drawn. In the frame of a switch the status colours still
  // come from the old palette, while the headings below the button already use the new one.
  const Palette palette = PaletteFor(cfg.DarkMode);

  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("MainControlPanel", nullptr, PANEL_FLAGS);
  const float W = ImGui::GetWindowWidth();
  const double now = ImGui::GetTime();

  DrawLogo(host, W);
  DrawStatus(MakeStatusLine(cfg, services.HasActiveConnection()), palette, cfg, W);

  Spacer(8.0f);
  ImGui::Separator();
  Heading("Audio Settings", cfg.DarkMode);
  ImGui::SameLine(W - 85.0f);
  if (ImGui::SmallButton(cfg.DarkMode ? "Light" : "Dark")) {
    cfg.DarkMode = !cfg.DarkMode;
    ApplyGuiStyle(cfg.DarkMode);
    edits.changed = true;
  }
  ImGui::Separator();
  Spacer(4.0f);
  DrawSettingsRows(services, session, edits, W);

  Spacer(4.0f);
  ImGui::Separator();
  Heading("Network Interface", cfg.DarkMode);
  ImGui::Separator();
  DrawInterface(services);

  Spacer(4.0f);
  ImGui::Separator();
  Heading("Stream Status", cfg.DarkMode);
  ImGui::Separator();
  Spacer(4.0f);
  DrawStreams(services, session, cfg, palette, now, W);
  DrawDropsHint(services, session, cfg, palette);
  DrawVersion(services, session);
  FitHeight(host);
  ImGui::End();

  if (edits.changed) {
    // The live configuration may have moved on since begin was copied, so the callback merges only
    // the edited fields instead of writing the whole copy back.
    services.UpdateConfig([&](AppConfig& live) { return ApplyGuiEdits(begin, cfg, live); });
  }
}

}  // namespace kemvo
