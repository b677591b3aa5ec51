/*
 * Writes a window's WM_NAME through functions looked up in the libX11 already in the process.
 * bind() has to succeed before set() does anything: it stores the library handle, the display, two
 * function pointers and the UTF8_STRING atom, which set() then uses. set() tries the Latin-1
 * conversion first and otherwise sends the UTF-8 bytes unchanged under that atom.
 */
#include "platform/x11_window_name.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdint>

namespace tessel::platform {

bool latin1_from_utf8(std::string_view utf8, std::string* out) {
  out->clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    uint32_t c = static_cast<uint8_t>(utf8[i]);
    if (c >= 0x80) {
      // Latin-1 beyond ASCII is the two-byte forms C2 80 to C3 BF.
      const bool pair = (c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                        (static_cast<uint8_t>(utf8[i + 1]) & 0xC0) == 0x80;
      if (!pair) {
        out->clear();
        return false;
      }
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9; the ++i also consumes the second byte.
      c = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(utf8[++i]) & 0x3Fu);
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0)) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<char>(c));
  }
  return true;
}

bool X11WindowName::bind(void* display) {
  unbind();
  if (display == nullptr) return false;
  // RTLD_NOLOAD yields a handle only for a library already loaded. The handle still counts as a
  // reference, which unbind() or the failure path below gives back.
  void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (xlib == nullptr) return false;
  void* intern = dlsym(xlib, "XInternAtom");
  void* change = dlsym(xlib, "XChangeProperty");
  void* flush = dlsym(xlib, "XFlush");
  Atom utf8_string = None;
  if (intern != nullptr) {
    utf8_string = reinterpret_cast<decltype(&XInternAtom)>(intern)(static_cast<Display*>(display), "UTF8_STRING", False);
  }
  if (change == nullptr || flush == nullptr || utf8_string == None) {
    dlclose(xlib);
    return false;
  }
  xlib_ = xlib;
  display_ = display;
  utf8_string_ = utf8_string;
  change_property_ = change;
  flush_ = flush;
  bytes_.reserve(256);
  return true;
}

void X11WindowName::unbind() {
  if (xlib_ != nullptr) dlclose(xlib_);
  xlib_ = nullptr;
  display_ = nullptr;
  change_property_ = nullptr;
  flush_ = nullptr;
}

void X11WindowName::set(unsigned long window, std::string_view utf8) {
  if (display_ == nullptr || window == 0) return;
  Atom type = XA_STRING;
  if (!latin1_from_utf8(utf8, &bytes_)) {
    bytes_.assign(utf8);
    type = utf8_string_;
  }
  Display* display = static_cast<Display*>(display_);
  reinterpret_cast<decltype(&XChangeProperty)>(change_property_)(
      display, window, XA_WM_NAME, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes_.data()),
      static_cast<int>(bytes_.size()));
  // Xlib buffers requests, so without the flush the new name could wait for later traffic on the
  // connection.
  reinterpret_cast<decltype(&XFlush)>(flush_)(display);
}

}  // namespace tessel::platform
