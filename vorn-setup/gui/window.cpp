/*
 * Draws the installer or uninstaller window with GLFW and Dear ImGui while a second thread runs
 * the flow. runWindow builds the shared record, starts the worker and enters runLoop, which the
 * record's changes wake through postRedraw. A frame first acts on clicks stored during the frame
 * before, then measures header, middle and action parts with drawing off and draws them in place.
 * Layout functions return the height they use, so both passes have to add up the same distances.
 * The process ends through endProcess, without joining the detached worker.
 */
#include "vorn-setup/gui/window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/url_handler.h"
#include "utilz/fault.h"
#include "vorn-setup/gui/installer_gui.h"
#include "vorn-setup/installer/installer.h"

// Bounds of the logo image embedded in the program; loadLogo takes its length as end minus start.
extern "C" const unsigned char vorn_setup_gui_logo_start[], vorn_setup_gui_logo_end[];

namespace vorn::gui {

namespace {

// Palette.
constexpr ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
constexpr ImU32 colorBackground = rgb(26, 26, 29);
constexpr ImU32 colorSurface = rgb(58, 58, 61);
constexpr ImU32 colorText = rgb(248, 249, 250);
constexpr ImU32 colorTextSecondary = rgb(184, 185, 186);
constexpr ImU32 colorTextMuted = rgb(138, 139, 140);
constexpr ImU32 colorPrimary = rgb(40, 156, 213);
constexpr ImU32 colorAccent = rgb(255, 140, 0);
constexpr ImU32 colorSuccess = rgb(76, 175, 80);
constexpr ImU32 colorError = rgb(244, 67, 54);
// As a button background this value means no filled rectangle at all; button tests for it.
constexpr ImU32 transparent = 0;

const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Fonts {
  ImFont* s14 = nullptr;
  ImFont* s16 = nullptr;
  ImFont* s20 = nullptr;
  ImFont* s24 = nullptr;
};

// A click tracker: the layout records a completed click; the next frame's content takes it once.
struct Clickable {
  // Set by button while drawing and cleared by Clicked, so one click leads to one action.
  bool pending = false;
  bool Clicked() {
    bool c = pending;
    pending = false;
    return c;
  }
};

struct Logo {
  unsigned int texture = 0;
  float width = 0, height = 0;
};

// One layout pass: a box to lay out in; draw false only measures.
struct Ctx {
  ImDrawList* dl;
  float x, y, w;
  // When false, a layout function must neither add to dl nor submit an ImGui item, since screen
  // runs it once more to draw.
  bool draw;
};

// l and r widen the button around its label and t and b heighten it: a 14-unit label with t and b
// of 12 gives a height of 38. The id must differ from the other buttons on the screen, because
// ImGui tracks presses by it.
struct ButtonSpec {
  const char* id;
  std::string label;
  ImU32 text, bg;
  float radius;
  float t, b, l, r;
};

struct Window {
  GLFWwindow* win = nullptr;
  std::shared_ptr<InstallerGUI> rec;
  Fonts fonts;
  Logo logo;
  bool hasLogo = false;
  // Installer trackers.
  Clickable accept, decline, readEula, addressLink, openSetup, close;
  // Uninstaller trackers.
  Clickable proceed, cancel;
};

// Breaks text greedily at spaces: a word joins the line while the joined text still fits,
// otherwise it opens the next line. With room for 10 equal-width characters, "one two three" gives
// "one two" and "three". Newlines in the text are kept as breaks, and runs of spaces shrink to
// one.
std::vector<std::string> wrapLines(ImFont* f, const std::string& text, float width) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string para;
  while (std::getline(in, para)) {
    std::string line;
    std::istringstream words(para);
    std::string w;
    while (words >> w) {
      std::string cand = line.empty() ? w : line + " " + w;
      // An empty line takes its first word without measuring, so a word wider than the box stands
      // alone and uncut instead of producing an empty line before it.
      if (!line.empty() && f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, cand.c_str()).x > width) {
        out.push_back(line);
        line = w;
      } else {
        line = cand;
      }
    }
    out.push_back(line);
  }
  // Empty text still gives one line, so centered reserves a line's height for it.
  if (out.empty()) out.push_back("");
  return out;
}

// centered lays out text with every line centred in the box's width; gives its height.
float centered(const Ctx& c, ImFont* f, ImU32 col, const std::string& text) {
  float y = c.y;
  for (const auto& line : wrapLines(f, text, c.w)) {
    ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, line.c_str());
    if (c.draw) c.dl->AddText(f, f->FontSize, ImVec2(c.x + (c.w - sz.x) / 2, y), col, line.c_str());
    y += f->FontSize * 1.2f;
  }
  return y - c.y;
}

ImVec2 buttonSize(ImFont* f, const ButtonSpec& b) {
  ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, b.label.c_str());
  return ImVec2(sz.x + b.l + b.r, sz.y + b.t + b.b);
}

// button lays out one button at (x, y); a completed click goes to its tracker.
ImVec2 button(const Ctx& c, ImFont* f, const ButtonSpec& b, float x, float y, Clickable& tracker) {
  ImVec2 sz = buttonSize(f, b);
  // A measuring pass stops before InvisibleButton: submitting the button in both passes would give
  // ImGui two items with one id in a frame.
  if (!c.draw) return sz;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  // InvisibleButton reports true on release over the button; the click is only noted here, since
  // acting on it could change the state halfway through the layout.
  if (ImGui::InvisibleButton(b.id, sz)) tracker.pending = true;
  bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (b.bg != transparent) {
    ImU32 bg = b.bg;
    if (ImGui::IsItemActive()) bg = (bg & 0x00FFFFFF) | 0xC8000000;
    c.dl->AddRectFilled(ImVec2(x, y), ImVec2(x + sz.x, y + sz.y), bg, b.radius);
  }
  c.dl->AddText(f, f->FontSize, ImVec2(x + b.l, y + b.t), b.text, b.label.c_str());
  return sz;
}

// row2 spreads the free width evenly before, between and after two buttons, each with its
// margin on the inner side; gives the row's height.
float row2(const Ctx& c, ImFont* f, const ButtonSpec& a, Clickable& ta, const ButtonSpec& b, Clickable& tb,
           float margin) {
  ImVec2 sa = buttonSize(f, a), sb = buttonSize(f, b);
  // Each button counts with one margin, and the rest is split in three. With 432 of width, buttons
  // of 100 and 180 and a margin of 12, 128 is free and the gap is about 42.7; the second button
  // starts near 209.3 and ends near 389.3, which leaves 42.7 on the right.
  float free = c.w - (sa.x + margin) - (sb.x + margin);
  float gap = free / 3;
  float h = std::max(sa.y, sb.y);
  button(c, f, a, c.x + gap, c.y + (h - sa.y) / 2, ta);
  button(c, f, b, c.x + gap + sa.x + margin + gap + margin, c.y + (h - sb.y) / 2, tb);
  return h;
}

// titleColor: the state title's colour: success green, failure red, otherwise the secondary text.
ImU32 titleColor(InstallState st, const installer::ResultPtr& r) {
  bool good = r && r->Success;
  // Green needs both StateDone and a successful result; a missing result counts as failure, and
  // StateAborted is red whatever the result says.
  if (st == StateDone && good) return colorSuccess;
  if (st == StateDone || st == StateAborted) return colorError;
  return colorTextSecondary;
}

float brandRow(Window& w, const Ctx& c) {
  ImFont* f = w.fonts.s24;
  const char* name = "Quorvelle Vorn!";
  ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, name);
  float rowW = ts.x + (w.hasLogo ? 32 + 12 : 0);
  float h = std::max(ts.y, w.hasLogo ? 32.0f : 0.0f);
  float x = c.x + (c.w - rowW) / 2;
  if (c.draw) {
    if (w.hasLogo) {
      c.dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(w.logo.texture)),
                     ImVec2(x, c.y + (h - 32) / 2), ImVec2(x + 32, c.y + (h - 32) / 2 + 32));
      x += 32 + 12;
    }
    c.dl->AddText(f, f->FontSize, ImVec2(x, c.y + (h - ts.y) / 2), colorText, name);
  }
  return h + 8;
}

// ---------------- installer window

float layoutInstallerSeparatorLine(const Ctx& c) {
  if (c.draw) c.dl->AddRectFilled(ImVec2(c.x + 80, c.y), ImVec2(c.x + c.w - 80, c.y + 1), colorSurface);
  return 1;
}

float layoutInstallerHeader(Window& w, const Ctx& c, InstallState st) {
  float y = c.y;
  y += brandRow(w, Ctx{c.dl, c.x, y, c.w, c.draw});
  y += 24;
  auto r = w.rec->GetResult();
  std::string type = w.rec->GetInstallType();
  std::string title = InstallerStateTitle(st, type, r && r->Success);
  y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s16, titleColor(st, r), title);
  if (st == StateRunning) {
    y += 16;
    y += layoutInstallerSeparatorLine(Ctx{c.dl, c.x, y, c.w, c.draw});
    y += 8;
  }
  return y - c.y;
}

float layoutEulaContent(Window& w, const Ctx& c) {
  float y = c.y;
  y += centered(Ctx{c.dl, c.x + 16, y, c.w - 32, c.draw}, w.fonts.s16, colorText,
                "You must read and accept all the terms of the EULA before installing this software:");
  y += 24;
  ButtonSpec link{"##readeula", "Read the EULA (Opens in Browser)", colorPrimary, transparent, 4, 8, 8, 12, 12};
  ImVec2 sz = buttonSize(w.fonts.s14, link);
  button(c, w.fonts.s14, link, c.x + (c.w - sz.x) / 2, y, w.readEula);
  y += sz.y + 16;
  return y - c.y;
}

float layoutEulaActions(Window& w, const Ctx& c) {
  ButtonSpec dec{"##decline", "Decline", colorText, colorError, 8, 12, 12, 24, 24};
  ButtonSpec acc{"##accept", "Accept and Continue", colorText, colorPrimary, 8, 12, 12, 24, 24};
  float h = row2(Ctx{c.dl, c.x + 32, c.y + 16, c.w - 64, c.draw}, w.fonts.s14, dec, w.decline, acc, w.accept, 12);
  return 16 + h + 8;
}

// r must not be null; layoutInstallerProgress checks it before calling.
float layoutInstallerCompletion(Window& w, const Ctx& c, const installer::ResultPtr& r) {
  float y = c.y;
  y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s16, colorText, r->Message);
  if (!r->BrowserURL.empty()) {
    y += 12;
    ButtonSpec link{"##address", r->BrowserURL, colorAccent, transparent, 4, 4, 4, 8, 8};
    ImVec2 sz = buttonSize(w.fonts.s14, link);
    button(c, w.fonts.s14, link, c.x + (c.w - sz.x) / 2, y, w.addressLink);
    y += sz.y;
    // The set-up page asks for the node's one-time code; it is shown here, or where to read it.
    y += 8;
    // The code itself takes precedence over the path; with neither, only the 8 units of space
    // remain.
    if (!r->SetupCode.empty())
      y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s14, colorPrimary, "Set-up code: " + r->SetupCode);
    else if (!r->SetupCodePath.empty())
      y += centered(Ctx{c.dl, c.x + 16, y, c.w - 32, c.draw}, w.fonts.s14, colorTextSecondary,
                    "If the set-up page asks for a set-up code, read it from " + r->SetupCodePath);
  }
  return y - c.y + 16;
}

float layoutInstallerErrorFromResult(Window& w, const Ctx& c, const installer::ResultPtr& r) {
  std::string text = ErrorLineText(r);
  // Logged in the drawing pass alone; the measuring pass of the same frame would repeat it.
  if (c.draw) stderrLine("GUI Error Display: " + text);
  return 8 + centered(Ctx{c.dl, c.x + 24, c.y + 8, c.w - 48, c.draw}, w.fonts.s14, colorError, text) + 8;
}

float progressBar(const Ctx& c, float fraction) {
  if (c.draw) {
    // The fraction comes from the flow, so it is held to 0 to 1 to keep the fill inside its track:
    // at 0.6 a bar 400 wide is filled to 240, and at 0 no fill is drawn.
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    c.dl->AddRectFilled(ImVec2(c.x, c.y), ImVec2(c.x + c.w, c.y + 4), colorSurface, 2);
    if (fraction > 0) c.dl->AddRectFilled(ImVec2(c.x, c.y), ImVec2(c.x + c.w * fraction, c.y + 4), colorAccent, 2);
  }
  return 4;
}

float layoutInstallerProgress(Window& w, const Ctx& c) {
  auto [msg, fraction] = w.rec->GetProgress();
  InstallState st = w.rec->GetState();
  auto r = w.rec->GetResult();
  float y = c.y;
  if (st == StateRunning) {
    y += 8;
    y += progressBar(Ctx{c.dl, c.x + 48, y, c.w - 96, c.draw}, fraction);
    y += 8;
    if (!msg.empty()) y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s14, colorTextMuted, msg);
  } else if (st == StateDone && r && r->Success) {
    y += layoutInstallerCompletion(w, Ctx{c.dl, c.x, y, c.w, c.draw}, r);
  } else if (st == StateDone || st == StateAborted) {
    y += layoutInstallerErrorFromResult(w, Ctx{c.dl, c.x, y, c.w, c.draw}, r);
  }
  return y - c.y;
}

float layoutInstallerActions(Window& w, const Ctx& c, InstallState st) {
  // No button yet, but 56 is reserved, close to the 54 of a lone Close button (8 + 38 + 8), so the
  // middle part keeps nearly the same room below it when the flow ends.
  if (st != StateDone && st != StateAborted) return 56;
  auto r = w.rec->GetResult();
  ButtonSpec closeB{"##close", "Close", colorText, colorPrimary, 8, 12, 12, 24, 24};
  Ctx in{c.dl, c.x + 32, c.y + 8, c.w - 64, c.draw};
  if (r && !r->BrowserURL.empty()) {
    ButtonSpec open{"##opensetup", "Open Browser Setup", colorText, colorAccent, 8, 12, 12, 16, 16};
    return 8 + row2(in, w.fonts.s14, open, w.openSetup, closeB, w.close, 8) + 8;
  }
  ImVec2 sz = buttonSize(w.fonts.s14, closeB);
  button(in, w.fonts.s14, closeB, in.x + (in.w - sz.x) / 2, in.y, w.close);
  return 8 + sz.y + 8;
}

// screen: header, spacer, a middle part centred in the height left, the action part at the end.
template <class Header, class Middle, class Actions>
void screen(const Ctx& c, float height, float spacer, bool middleCentred, Header header, Middle middle,
            Actions actions) {
  // Heights come first because the middle part's place depends on the action part. In a height of
  // 376, with a header of 100, a spacer of 48, actions of 70 and a middle of 90, room is 158 and a
  // centred middle starts 34 below top, which is (158 - 90) / 2.
  float hh = header(Ctx{c.dl, c.x, c.y, c.w, false});
  float ah = actions(Ctx{c.dl, c.x, c.y, c.w, false});
  float mh = middle(Ctx{c.dl, c.x, c.y, c.w, false});
  header(c);
  float top = c.y + hh + spacer;
  float room = height - hh - spacer - ah;
  float my = middleCentred ? top + std::max(0.0f, (room - mh) / 2) : top;
  middle(Ctx{c.dl, c.x, my, c.w, c.draw});
  // Normally the actions end at the bottom edge; a middle part taller than room pushes them down
  // instead of being drawn over.
  actions(Ctx{c.dl, c.x, top + std::max(room, mh), c.w, c.draw});
}

void layoutInstallerContent(Window& w, ImDrawList* dl, float width, float height) {
  // Read before the clicks are handled, so this frame still draws the question screen after Accept
  // or Decline and a following frame draws the new one.
  InstallState st = w.rec->GetState();
  if (w.accept.Clicked()) w.rec->AcceptEula();
  if (w.decline.Clicked()) w.rec->DeclineEula();
  if (w.readEula.Clicked()) openBrowser("https://www.quorvelle.com/vorn/eula");
  auto r = w.rec->GetResult();
  bool hasURL = r && !r->BrowserURL.empty();
  // Clicked goes first so that a click is used up even when there is no address; otherwise it
  // would stay pending and open a later address.
  if (w.openSetup.Clicked() && hasURL) openBrowser(r->BrowserURL);
  if (w.addressLink.Clicked() && hasURL) openBrowser(r->BrowserURL);
  // Setting the flag here does not run the close callback; the button is laid out only in
  // StateDone and StateAborted, where closing is allowed anyway.
  if (w.close.Clicked()) glfwSetWindowShouldClose(w.win, GLFW_TRUE);

  Ctx c{dl, 32, 32, width - 64, true};
  float h = height - 64;
  auto header = [&](const Ctx& cc) { return layoutInstallerHeader(w, cc, st); };
  if (st == StateEula) {
    screen(
        c, h, 48, true, header, [&](const Ctx& cc) { return layoutEulaContent(w, cc); },
        [&](const Ctx& cc) { return layoutEulaActions(w, cc); });
  } else {
    screen(
        c, h, 48, true, header, [&](const Ctx& cc) { return layoutInstallerProgress(w, cc); },
        [&](const Ctx& cc) { return layoutInstallerActions(w, cc, st); });
  }
}

// ---------------- uninstaller window

float layoutUninstallWarningContent(Window& w, const Ctx& c) {
  float y = c.y;
  Ctx in{c.dl, c.x + 16, y, c.w - 32, c.draw};
  in.y = y;
  y += centered(in, w.fonts.s20, colorError, "⚠ WARNING") + 4;
  // centered does not move the box it is given, so y is copied into it before each text.
  in.y = y;
  y += centered(in, w.fonts.s16, colorText, "This will remove all application files and data.") + 2;
  in.y = y;
  y += centered(in, w.fonts.s16, colorText, "This action cannot be undone, and all data will be lost.") + 8;
  return y - c.y + 16;
}

float layoutUninstallWarningActions(Window& w, const Ctx& c) {
  ButtonSpec can{"##cancel", "Cancel", colorText, colorPrimary, 8, 6, 12, 24, 24};
  ButtonSpec pro{"##proceed", "Proceed with Uninstall", colorText, colorError, 8, 6, 12, 24, 24};
  return row2(Ctx{c.dl, c.x + 32, c.y, c.w - 64, c.draw}, w.fonts.s14, can, w.cancel, pro, w.proceed, 12) + 8;
}

float layoutUninstallerHeader(Window& w, const Ctx& c, InstallState st) {
  float y = c.y + brandRow(w, c) + 24;
  auto r = w.rec->GetResult();
  y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s16, titleColor(st, r),
                UninstallerStateTitle(st, r && r->Success));
  return y - c.y;
}

float layoutCompletionIcon(Window& w, const Ctx& c) {
  return centered(c, w.fonts.s14, colorTextMuted, "Thank you for using Quorvelle Vorn!");
}

float layoutUninstallerProgress(Window& w, const Ctx& c) {
  auto [msg, fraction] = w.rec->GetProgress();
  InstallState st = w.rec->GetState();
  auto r = w.rec->GetResult();
  float y = c.y;
  if (st == StateRunning) {
    y += 8;
    y += progressBar(Ctx{c.dl, c.x + 48, y, c.w - 96, c.draw}, fraction);
    y += 16;
    if (!msg.empty()) y += centered(Ctx{c.dl, c.x, y, c.w, c.draw}, w.fonts.s14, colorTextMuted, msg);
  } else if (st == StateDone && r && r->Success) {
    y += layoutCompletionIcon(w, Ctx{c.dl, c.x, y, c.w, c.draw});
  }
  return y - c.y;
}

float layoutUninstallerActions(Window& w, const Ctx& c, InstallState st) {
  if (st != StateDone && st != StateAborted) return 56;
  ButtonSpec closeB{"##close", "Close", colorText, colorPrimary, 8, 12, 12, 24, 24};
  Ctx in{c.dl, c.x + 32, c.y, c.w - 64, c.draw};
  ImVec2 sz = buttonSize(w.fonts.s14, closeB);
  button(in, w.fonts.s14, closeB, in.x + (in.w - sz.x) / 2, in.y, w.close);
  return sz.y + 8;
}

void layoutUninstallerContent(Window& w, ImDrawList* dl, float width, float height) {
  InstallState st = w.rec->GetState();
  if (w.proceed.Clicked()) w.rec->AcceptUninstallWarning();
  if (w.cancel.Clicked()) w.rec->DeclineUninstallWarning();
  if (w.close.Clicked()) glfwSetWindowShouldClose(w.win, GLFW_TRUE);
  Ctx c{dl, 32, 32, width - 64, true};
  float h = height - 64;
  // The warning screen has the brand row alone as its header and starts right below it, not
  // centred; the later screens add the state title and centre the middle.
  if (st == StateUninstallWarning) {
    screen(
        c, h, 8, false, [&](const Ctx& cc) { return brandRow(w, cc); },
        [&](const Ctx& cc) { return layoutUninstallWarningContent(w, cc); },
        [&](const Ctx& cc) { return layoutUninstallWarningActions(w, cc); });
  } else {
    screen(
        c, h, 16, true, [&](const Ctx& cc) { return layoutUninstallerHeader(w, cc, st); },
        [&](const Ctx& cc) { return layoutUninstallerProgress(w, cc); },
        [&](const Ctx& cc) { return layoutUninstallerActions(w, cc, st); });
  }
}

// ---------------- toolkit set-up and the loop

Fonts loadFonts() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontGlyphRangesBuilder b;
  b.AddRanges(io.Fonts->GetGlyphRangesDefault());
  // Pairs of first and last code points, ended by 0; the last pair covers the warning sign drawn
  // by layoutUninstallWarningContent.
  static const ImWchar extra[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2500, 0x27BF, 0};
  b.AddRanges(extra);
  // Static because ImGui keeps only the pointer to the ranges and reads them later, when the font
  // atlas is built.
  static ImVector<ImWchar> ranges;
  b.BuildRanges(&ranges);
  Fonts f;
  bool have = std::filesystem::exists(kFontPath);
  auto load = [&](float size) -> ImFont* {
    if (have) return io.Fonts->AddFontFromFileTTF(kFontPath, size, nullptr, ranges.Data);
    ImFontConfig cfg;
    cfg.SizePixels = size;
    return io.Fonts->AddFontDefault(&cfg);
  };
  f.s16 = load(16);  // the first font is the theme's base text
  f.s14 = load(14);
  f.s20 = load(20);
  f.s24 = load(24);
  return f;
}

// Needs a current OpenGL context, which runWindow sets up. On failure it gives false, and brandRow
// draws the name without a picture.
bool loadLogo(Logo& logo) {
  int w = 0, h = 0, n = 0;
  // The 4 asks for RGBA whatever the image holds, which matches the GL_RGBA upload below.
  unsigned char* px = stbi_load_from_memory(
      vorn_setup_gui_logo_start, static_cast<int>(vorn_setup_gui_logo_end - vorn_setup_gui_logo_start), &w, &h, &n, 4);
  if (!px || w <= 0) {
    if (px) stbi_image_free(px);
    return false;
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  stbi_image_free(px);
  logo.texture = tex;
  // Scaled to 32 units wide.
  logo.width = 32;
  logo.height = 32.0f * static_cast<float>(h) / static_cast<float>(w);
  return true;
}

GLFWwindow* theWindow = nullptr;
// For the close callback, which gets nothing but the GLFW window. It does not own the record; the
// Window in runWindow holds a share, and runWindow never returns.
std::atomic<InstallerGUI*> theRecord{nullptr};

// glfwPostEmptyEvent may be called from any thread and makes glfwWaitEvents return, so the
// worker's changes reach the screen.
void postRedraw() { glfwPostEmptyEvent(); }

// runLoop runs the event loop until the window closes; gives the failure text, empty for none.
std::string runLoop(Window& w, bool uninstaller) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  w.fonts = loadFonts();
  ImGuiStyle& style = ImGui::GetStyle();
  // Sets the whole colour table, so it has to come before the single colours below.
  ImGui::StyleColorsDark();
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(colorBackground);
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(colorText);
  style.Colors[ImGuiCol_Button] = ImGui::ColorConvertU32ToFloat4(colorPrimary);
  style.WindowBorderSize = 0;
  style.WindowPadding = ImVec2(0, 0);
  // GLSL 1.30 goes with the OpenGL 3.0 context requested in runWindow.
  if (!ImGui_ImplGlfw_InitForOpenGL(w.win, true) || !ImGui_ImplOpenGL3_Init("#version 130"))
    return "could not initialise the window's drawing";
  w.hasLogo = loadLogo(w.logo);

  ImVec4 bg = ImGui::ColorConvertU32ToFloat4(colorBackground);
  int framesLeft = 3;
  while (!glfwWindowShouldClose(w.win)) {
    // After three quiet frames the loop sleeps until an event. A click needs more than one frame:
    // it is noted in the frame of the release, acted on in the next, and the new state is drawn in
    // the one after.
    if (framesLeft <= 0) {
      glfwWaitEvents();
      framesLeft = 3;
    } else {
      glfwPollEvents();
    }
    --framesLeft;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##content", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(0, 0), io.DisplaySize, colorBackground);
    if (uninstaller) {
      layoutUninstallerContent(w, dl, io.DisplaySize.x, io.DisplaySize.y);
    } else {
      layoutInstallerContent(w, dl, io.DisplaySize.x, io.DisplaySize.y);
    }
    ImGui::End();
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w.win, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(w.win);
    // A click, a key or a change of the record needs the frames after it.
    if (ImGui::IsAnyItemActive() || io.MouseClicked[0] || io.MouseReleased[0]) framesLeft = 3;
  }
  // The backends go before the ImGui context they are attached to, and while the window's OpenGL
  // context still exists.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  return "";
}

// refuseCloseWhileRunning keeps the window open while a flow runs, so no step is cut off.
void refuseCloseWhileRunning(GLFWwindow* win) {
  InstallerGUI* rec = theRecord.load();
  // GLFW has already set the close flag when it calls this, so clearing it cancels the request. In
  // the other states the flag stays and the window closes.
  if (rec && rec->GetState() == StateRunning) glfwSetWindowShouldClose(win, GLFW_FALSE);
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, which could tear down objects the detached worker
  // still uses; it need not flush the streams either, hence the flushes above.
  std::_Exit(code);
}

[[noreturn]] void runWindow(const char* title, int width, int height, bool uninstaller) {
  if (!glfwInit()) {
    // Most often a machine without a display: the console flows need none.
    stderrLine(uninstaller ? "could not initialise the window system (is there a display?): run 'vorn-setup "
                             "uninstall' in a terminal to uninstall from the console"
                           : "could not initialise the window system (is there a display?): run 'vorn-setup "
                             "install' in a terminal to install from the console");
    endProcess(1);
  }
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* win = glfwCreateWindow(width, height, title, nullptr, nullptr);
  if (!win) {
    stderrLine("could not create the window");
    endProcess(1);
  }
  glfwSetWindowSizeLimits(win, width, height, width, height);
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);
  theWindow = win;

  Window w;
  w.win = win;
  w.rec = uninstaller ? InstallerGUI::NewUninstaller(postRedraw)
                      : InstallerGUI::NewInstaller(postRedraw, installer::GetInstallType());
  theRecord = w.rec.get();
  glfwSetWindowCloseCallback(win, refuseCloseWhileRunning);

  std::shared_ptr<InstallerGUI> rec = w.rec;
  // The lambda copies rec, so the worker has its own share of the record. The thread starts at
  // once but waits for the user's decision before it runs the flow.
  std::thread worker([rec, uninstaller] {
    try {
      if (uninstaller) {
        rec->DoUninstall(Context());
      } else {
        rec->DoInstall(Context());
      }
    } catch (...) {
      // An exception that left the thread function would end the process through std::terminate
      // and take the window with it.
      stderrLine(Sprintf("GUI installer panic: %v", utilz::ConvertRecoverToError(std::current_exception())));
    }
  });
  worker.detach();  // detach: the installation runs until the process ends (endProcess below)

  std::string err = runLoop(w, uninstaller);
  glfwDestroyWindow(win);
  if (!err.empty()) {
    stderrLine(err);
    endProcess(1);
  }
  // The code speaks for the window only: a declined or failed flow also ends with 0.
  endProcess(0);
}

}  // namespace

void stderrLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf + text + "\n";
  // One write for the whole line keeps lines from the window and the worker apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void openBrowser(const std::string& address) {
  // The handler starts in the current folder, or "/" when that cannot be determined.
  char buf[4096];
  const char* cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  IgnoreError(platform::OpenURL(address, cwd), "best effort: the address is shown in the window for the user to open");
}

// Does not return: runWindow ends the process when the window closes.
void runGUIInstaller() { runWindow("Quorvelle Vorn! Installer", 560, 440, false); }

void runGUIUninstaller() { runWindow("Quorvelle Vorn! Uninstaller", 560, 360, true); }

}  // namespace vorn::gui
