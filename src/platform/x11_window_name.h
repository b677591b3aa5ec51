// WM_NAME of an X window in a type every X client reads.
#pragma once

#include <string>
#include <string_view>

namespace tessel::platform {

// The ISO Latin-1 bytes of UTF-8 text, as a STRING property carries them: false (and `out` is
// left cleared) when the text is not UTF-8 or holds a character STRING cannot carry (outside
// Latin-1, or a control other than tab and newline).
bool latin1_from_utf8(std::string_view utf8, std::string* out);

// Writes WM_NAME through the Xlib the process has loaded (the one its toolkit opened the
// connection with): STRING when the text is Latin-1, else UTF8_STRING. It never loads Xlib itself.
class X11WindowName {
 public:
  X11WindowName() = default;
  ~X11WindowName() { unbind(); }
  X11WindowName(const X11WindowName&) = delete;
  X11WindowName& operator=(const X11WindowName&) = delete;

  // `display` is the connection's Display*. False, and set() does nothing, when no Xlib is
  // loaded or it lacks a function used here.
  bool bind(void* display);
  void unbind();
  bool bound() const { return display_ != nullptr; }
  // Replaces WM_NAME of the X window (one of the bound connection's) with the UTF-8 text and
  // flushes the connection.
  void set(unsigned long window, std::string_view utf8);

 private:
  void* xlib_ = nullptr;
  void* display_ = nullptr;
  unsigned long utf8_string_ = 0;
  void* change_property_ = nullptr;  // XChangeProperty
  void* flush_ = nullptr;            // XFlush
  std::string bytes_;
};

}  // namespace tessel::platform
