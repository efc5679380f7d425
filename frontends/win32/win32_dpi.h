// The form's table gives lengths for a screen of 96 dots an inch. The window is DPI aware
// (its manifest says so): on a screen of more dots (120 and 144 are common settings) it
// lays itself out in that many, with fonts to match, instead of leaving the system to
// stretch a small bitmap of it. Every length from the table goes through Px.
#pragma once

#include <windows.h>

namespace zuno::win32 {

class Dpi {
 public:
  explicit Dpi(int dots = 96) : dots_(dots > 0 ? dots : 96) {}
  // The screen's, as the system gives it to a DPI-aware program.
  static Dpi OfScreen() {
    HDC screen = ::GetDC(nullptr);
    const int dots = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr) ::ReleaseDC(nullptr, screen);
    return Dpi(dots);
  }
  int Px(int length) const { return ::MulDiv(length, dots_, 96); }
  // A font's height: rounded down, as text does not grow in proportion to its height (the
  // hinted glyphs of a rounded-up height make a line wider than its scaled room).
  int FontPx(int pixels) const { return pixels * dots_ / 96; }
  int dots() const { return dots_; }

 private:
  int dots_;
};

}  // namespace zuno::win32
