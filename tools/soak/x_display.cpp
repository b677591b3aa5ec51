/*
 * Finds, drives and photographs windows on an X server, and records when one watched window is
 * drawn, given a key or retitled. Lookup, input and capture share one Xlib connection, while
 * watching has an xcb connection of its own. Each class needs a successful open before its other
 * work. Watching then goes through watch, which selects events and creates a damage object for the
 * window, and repeated calls of drain, which turn the queued events into marks stamped with server
 * time.
 */
#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace soak {
namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }  // a window that went away meanwhile

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A window's title: _NET_WM_NAME (UTF-8), else WM_NAME, which XFetchName only reads when it is
// not UTF-8 (SDL's message boxes write it so).
std::string window_title(Display* d, XWindow w) {
  std::string out;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length 256 counts 4-byte units, so at most 1024 bytes of a title are read. A property of
  // another type still yields its type but no items, hence the checks on type and format before
  // the bytes are used.
  if (XGetWindowProperty(d, w, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (type == utf8 && format == 8) out.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// Depth-first search from the root at depth 0. Windows at depth 2 are still tested but not
// descended into, which reaches a program's window inside a window manager's frame. An empty
// prefix matches any title.
XWindow find_in(Display* d, XWindow w, const std::string& prefix, int depth) {
  if (window_title(d, w).rfind(prefix, 0) == 0) {
    // A matching window that is not viewable does not end the search: its children and the
    // siblings after it are still tried.
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable) return w;
  }
  if (depth > 1) return 0;
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return 0;
  XWindow found = 0;
  // The loop ends through its condition instead of a return, so the child list is freed on a hit
  // too. XQueryTree lists children from bottom to top, so the lowest match wins.
  for (unsigned i = 0; i < n && found == 0; ++i) found = find_in(d, kids[i], prefix, depth + 1);
  if (kids != nullptr) XFree(kids);
  return found;
}

}  // namespace

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool XDisplay::open(const std::string& name, std::string* why) {
  display_ = XOpenDisplay(name.c_str());
  if (display_ == nullptr) {
    *why = "cannot open display " + name;
    return false;
  }
  // Xlib's default handler ends the process on a protocol error, such as a request for a window
  // just destroyed. With this one the failing call returns its failure value and the callers test
  // that. The handler holds for the whole process, not for this connection alone.
  XSetErrorHandler(ignore_x_error);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
    *why = "the X server has no XTEST";
    return false;
  }
  // Every top-level window draws into a picture of its own that the server composes: a window
  // covered by another still reports what it draws (DAMAGE) and can be captured whole.
  if (!XCompositeQueryExtension(display_, &event_base, &error_base)) {
    *why = "the X server has no Composite";
    return false;
  }
  // Automatic mode leaves the server painting the windows onto the screen itself. The redirection
  // belongs to this connection and ends when the connection closes.
  XCompositeRedirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
  // Waits until the server has handled the redirection, so it is in force before another
  // connection starts watching.
  XSync(display_, False);
  return true;
}

XWindow XDisplay::find_window(const std::string& title_prefix) {
  return find_in(display_, DefaultRootWindow(display_), title_prefix, 0);
}

XWindow XDisplay::find_window_of(long pid) {
  // True means the atom is not created: None tells that no client has used the name, so no window
  // can carry the property. The loop below looks at direct children of the root, one level less
  // than find_window.
  const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", True);
  if (wm_pid == None) return 0;
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &kids, &n) == 0) return 0;
  XWindow found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      // Xlib hands out 32-bit property items as C longs, whatever the size of a long, so the value
      // is read as unsigned long. A missing or malformed property becomes -1, which is no process
      // id.
      const long owner = count == 1 && format == 32 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : -1;
      XFree(data);
      XWindowAttributes a{};
      if (owner == pid && XGetWindowAttributes(display_, kids[i], &a) != 0 && a.map_state == IsViewable) found = kids[i];
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

std::string XDisplay::title(XWindow w) { return window_title(display_, w); }

// The position in the attributes is relative to the parent, so the window's own origin is
// translated to root coordinates instead. On failure out is left as it was.
bool XDisplay::box(XWindow w, WindowBox* out) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(display_, w, &a) == 0) return false;
  Window child = 0;
  int x = 0, y = 0;
  if (XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child) == 0) return false;
  *out = {x, y, a.width, a.height};
  return true;
}

void XDisplay::focus(XWindow w) {
  XRaiseWindow(display_, w);
  // If the window goes away, the focus reverts to whatever window is under the pointer instead of
  // being lost.
  XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
  WindowBox b;
  // The pointer goes to the middle of the window, in root coordinates: a box at x 100 with width
  // 640 gives 420. Screen -1 means the one the pointer is on.
  if (box(w, &b)) XTestFakeMotionEvent(display_, -1, b.x + b.width / 2, b.y + b.height / 2, CurrentTime);
  XSync(display_, False);
}

// A name that is no keysym, or one without a key in the current layout, sends nothing. The key
// code carries no shift state, so "A" and "a" press the same key and Shift has to be pressed by
// name.
void XDisplay::key(const std::string& name, bool down) {
  const KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return;
  const KeyCode code = XKeysymToKeycode(display_, sym);
  if (code == 0) return;
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XFlush(display_);
}

// The result can be compared with KeyMark::keycode, which holds the same server key codes.
uint8_t XDisplay::keycode(const std::string& name) {
  const KeySym sym = XStringToKeysym(name.c_str());
  return sym == NoSymbol ? 0 : static_cast<uint8_t>(XKeysymToKeycode(display_, sym));
}

// Keys go down in the order given and come up in reverse: for Alt_L and F4, F4 is released while
// Alt_L is still held. The calling thread sleeps for hold_ms in between.
void XDisplay::tap(const std::vector<std::string>& chord, int hold_ms) {
  for (const std::string& k : chord) key(k, true);
  pause_ms(hold_ms);
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) key(*it, false);
  XSync(display_, False);
}

void XDisplay::move_pointer(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XFlush(display_);
}

void XDisplay::click(int x, int y, int button, int hold_ms) {
  move_pointer(x, y);
  // Separates the motion from the press, giving the program time to take in the new pointer
  // position first.
  pause_ms(40);
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
  // Without this flush the press could wait in Xlib's buffer during the pause and reach the server
  // together with the release, leaving no hold time.
  XFlush(display_);
  pause_ms(hold_ms);
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
  XSync(display_, False);
}

void XDisplay::request_close(XWindow w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window. It is a request:
  // the program decides what to do, so the window may well exist after this returns.
  XSendEvent(display_, w, False, NoEventMask, &e);
  XSync(display_, False);
}

void XDisplay::resize(XWindow w, int width, int height) {
  XResizeWindow(display_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

// The picture has the full size of the window even when part of it is off the screen. Every
// failure returns before out is touched.
bool XDisplay::capture(XWindow w, Picture* out) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(display_, w, &a) == 0 || a.width < 1 || a.height < 1) return false;
  // The server gives no image of a window reaching past the screen: the part on the screen is
  // what a player sees, and the rest stays black.
  Window child = 0;
  int wx = 0, wy = 0;
  if (XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &wx, &wy, &child) == 0) return false;
  const int screen_w = DisplayWidth(display_, DefaultScreen(display_));
  const int screen_h = DisplayHeight(display_, DefaultScreen(display_));
  // These bounds are in window coordinates. On a screen 1280 wide, a window of width 640 at x -50
  // gives x0 = 50 and x1 = 640, so 590 columns are fetched; a window wholly outside leaves an
  // empty range and fails.
  const int x0 = std::max(0, -wx), y0 = std::max(0, -wy);
  const int x1 = std::min(a.width, screen_w - wx), y1 = std::min(a.height, screen_h - wy);
  if (x1 <= x0 || y1 <= y0) return false;
  XImage* img = XGetImage(display_, w, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return false;
  out->width = a.width;
  out->height = a.height;
  out->shown = {x0, y0, x1 - x0, y1 - y0};
  out->rgb.assign(static_cast<size_t>(a.width) * a.height * 3, 0);
  // The lowest set bit of a mask is the shift that brings its channel down to bit 0: 0xFF0000
  // gives 16. The masks must not be zero, for which the builtin has no defined result.
  const int red = __builtin_ctzl(img->red_mask), green = __builtin_ctzl(img->green_mask),
            blue = __builtin_ctzl(img->blue_mask);
  // A 32-bit image in this machine's byte order is read as it lies; XGetPixel costs a call a pixel.
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  for (int y = y0; y < y1; ++y) {
    // Rows are bytes_per_line apart, which may include padding. The image starts at the visible
    // corner, so y0 and x0 are subtracted here, while the output offset below keeps window
    // coordinates.
    const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(y - y0) * img->bytes_per_line);
    uint8_t* o = out->rgb.data() + 3 * (static_cast<size_t>(y) * a.width + x0);
    for (int x = x0; x < x1; ++x, o += 3) {
      const unsigned long p = direct ? row[x - x0] : XGetPixel(img, x - x0, y - y0);
      o[0] = static_cast<uint8_t>((p & img->red_mask) >> red);
      o[1] = static_cast<uint8_t>((p & img->green_mask) >> green);
      o[2] = static_cast<uint8_t>((p & img->blue_mask) >> blue);
    }
  }
  // Frees the pixel data along with the image.
  XDestroyImage(img);
  return true;
}

void XDisplay::sync() { XSync(display_, False); }

// DAMAGE has no client library on the build machine; its three requests are small enough to
// send as they stand: QueryVersion (minor 0), Create (1) and Destroy (2).
PresentWatch::~PresentWatch() {
  // A connection that failed is still an object to be released, so open leaves it in c_ on its
  // error paths.
  if (c_ != nullptr) xcb_disconnect(c_);
}

bool PresentWatch::open(const std::string& display, std::string* why) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (c_ == nullptr || xcb_connection_has_error(c_) != 0) {
    *why = "cannot open display " + display + " for DAMAGE";
    return false;
  }
  const char name[] = "DAMAGE";
  xcb_query_extension_reply_t* ext =
      xcb_query_extension_reply(c_, xcb_query_extension(c_, sizeof name - 1, name), nullptr);
  if (ext == nullptr || ext->present == 0) {
    std::free(ext);
    *why = "the X server has no DAMAGE";
    return false;
  }
  // The server assigns both numbers at run time: major_ addresses the requests written by hand
  // here and in watch, and first_event_ lets drain recognize DamageNotify.
  major_ = ext->major_opcode;
  first_event_ = ext->first_event;
  std::free(ext);
  for (auto [name, atom] : {std::pair<const char*, uint32_t*>{"_NET_WM_NAME", &net_wm_name_}, {"UTF8_STRING", &utf8_}}) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    // An atom that could not be had stays 0, and drain then takes no title marks.
    if (r != nullptr) *atom = r->atom;
    std::free(r);
  }
  // The request as it goes over the wire. Its length counts 4-byte units: 12 bytes make 3.
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint32_t client_major, client_minor;
  } query = {major_, 0, 3, 1, 1};
  // xcb_send_request uses the two entries in front of the vector it is given, so the data sits in
  // parts[2] and the two before it stay free for the library.
  iovec parts[3];
  parts[2] = {&query, sizeof query};
  // Without an extension record the opcode given is the major one. The final 0 announces a reply;
  // the void requests in watch pass 1.
  xcb_protocol_request_t request = {1, nullptr, major_, 0};
  const unsigned sequence = xcb_send_request(c_, 0, parts + 2, &request);
  xcb_generic_error_t* error = nullptr;
  // Blocks until the answer comes. The version has to be agreed on this connection before other
  // DAMAGE requests are sent.
  void* reply = xcb_wait_for_reply(c_, sequence, &error);
  const bool ok = reply != nullptr;
  std::free(reply);
  std::free(error);
  if (!ok) *why = "DAMAGE does not answer";
  return ok;
}

// Replaces the watch, with 0 meaning none. Marks already gathered and the key serial carry on
// across windows. The requests are not checked one by one, so true means that the connection is
// up, not that the window exists.
bool PresentWatch::watch(XWindow w) {
  if (c_ == nullptr) return false;
  iovec parts[3];
  if (damage_ != 0) {
    struct {
      uint8_t major, minor;
      uint16_t length;
      uint32_t damage;
    } destroy = {major_, 2, 2, damage_};
    parts[2] = {&destroy, sizeof destroy};
    xcb_protocol_request_t request = {1, nullptr, major_, 1};
    xcb_send_request(c_, 0, parts + 2, &request);
    damage_ = 0;
  }
  window_ = w;
  if (w == 0) {
    xcb_flush(c_);
    return true;
  }
  // The keys the window is given and its title changes come to this connection too (a key event
  // goes to every client that asked for it on the window).
  const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, static_cast<uint32_t>(w), XCB_CW_EVENT_MASK, &mask);
  // The id is chosen on this side, so drain can match events against it without waiting for the
  // server.
  damage_ = xcb_generate_id(c_);
  // Level 0 (raw rectangles): one event for every drawing, whether or not anyone repairs it.
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint32_t damage, drawable;
    uint8_t level, pad[3];
  } create = {major_, 1, 4, damage_, static_cast<uint32_t>(w), 0, {0, 0, 0}};
  parts[2] = {&create, sizeof create};
  xcb_protocol_request_t request = {1, nullptr, major_, 1};
  xcb_send_request(c_, 0, parts + 2, &request);
  xcb_flush(c_);
  return xcb_connection_has_error(c_) == 0;
}

// Takes what has arrived without waiting for more events. The duplicate check starts from the
// caller's last entry, so passing the same vector on lets a present split over two calls count
// once.
void PresentWatch::drain(std::vector<uint32_t>* times) {
  if (c_ == nullptr) return;
  uint32_t last = times->empty() ? 0 : times->back();
  auto keep = [](auto& list, auto item) {
    list.push_back(std::move(item));
    // At 513 entries the oldest 256 go, leaving 257, so pointers and indexes into these lists do
    // not last across calls.
    if (list.size() > 512) list.erase(list.begin(), list.begin() + 256);
  };
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // The top bit marks events sent by another client with SendEvent; it is masked off to leave
    // the type.
    const uint8_t type = e->response_type & 0x7F;
    if (type == XCB_KEY_PRESS) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
      // Events of a window watched earlier may still be queued, so the window is checked. The
      // first key gets serial 1, and trimming the list does not renumber the rest.
      if (k->event == window_) keep(keys_, KeyMark{++keys_seen_, k->time, k->detail});
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p->window == window_ && p->atom == net_wm_name_ && net_wm_name_ != 0) {
        TitleMark mark{p->time, {}};
        // The event tells that the property changed, not its text, so the title is fetched with a
        // round trip. If that fails, the mark is kept with an empty title.
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, net_wm_name_, utf8_, 0, 256), nullptr);
        if (r != nullptr) {
          mark.title.assign(static_cast<const char*>(xcb_get_property_value(r)),
                            static_cast<size_t>(xcb_get_property_value_length(r)));
        }
        std::free(r);
        keep(titles_, std::move(mark));
      }
    } else if (type == first_event_) {
      // DamageNotify: type, level, sequence, drawable, damage, timestamp, ...
      uint32_t drawable = 0, damage = 0, stamp = 0;
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(e);
      std::memcpy(&drawable, raw + 4, 4);
      std::memcpy(&damage, raw + 8, 4);
      std::memcpy(&stamp, raw + 12, 4);
      // One present may draw in several pieces within a millisecond: count it once.
      if (damage == damage_ && drawable == window_ && (times->empty() || stamp != last)) {
        // Stamps 1000, 1000, 1001 add 1000 and 1001. The caller's list grows without limit here,
        // while recent_ is trimmed.
        times->push_back(stamp);
        keep(recent_, stamp);
        last = stamp;
      }
    }
    std::free(e);
  }
}

}  // namespace soak
