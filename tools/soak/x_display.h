// The soak's hands and eyes on the X server: real input through XTest, the windows a window
// manager would manage (focus, close box, resize), pictures of a window, and the times at which
// a window was drawn (DAMAGE events), which is when the game presented a frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace soak {

using XWindow = unsigned long;

struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// An RGB picture of a window, 3 bytes a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The part of a window that was on the screen when it was captured (the rest is black);
  // all 0: the whole picture.
  WindowBox shown;
  const uint8_t* at(int x, int y) const { return rgb.data() + 3 * (static_cast<size_t>(y) * width + x); }
};

class XDisplay {
 public:
  XDisplay() = default;
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // False with a reason when the display or XTest is missing.
  bool open(const std::string& name, std::string* why);

  // The viewable top-level window whose title starts with prefix; 0 when none.
  XWindow find_window(const std::string& title_prefix);
  // The viewable top-level window of a process (_NET_WM_PID); 0 when none.
  XWindow find_window_of(long pid);
  std::string title(XWindow w);
  bool box(XWindow w, WindowBox* out);

  // What a player's click into the window does without a window manager.
  void focus(XWindow w);
  // Key presses by X key name ("Return", "F4", "KP_1", "a"); modifiers by name too.
  void key(const std::string& name, bool down);
  // The key code of an X key name; 0 for none.
  uint8_t keycode(const std::string& name);
  void tap(const std::vector<std::string>& chord, int hold_ms);
  void move_pointer(int x, int y);
  void click(int x, int y, int button, int hold_ms);
  // The close box: WM_DELETE_WINDOW as a window manager sends it.
  void request_close(XWindow w);
  void resize(XWindow w, int width, int height);
  bool capture(XWindow w, Picture* out);
  void sync();

 private:
  Display* display_ = nullptr;
};

// A key pressed on a watched window, and a title it was given, in X server time (milliseconds):
// the server orders them as the program that owns the window sees them.
struct KeyMark {
  uint64_t serial = 0;  // counts the keys seen on the watch, from 1
  uint32_t at = 0;
  uint8_t keycode = 0;
};
struct TitleMark {
  uint32_t at = 0;
  std::string title;  // as it stood when the soak read it, which may be a later one
};

// The frames a window presented, in X server time (milliseconds), from DAMAGE events; the keys
// pressed on it and the titles it was given.
class PresentWatch {
 public:
  PresentWatch() = default;
  ~PresentWatch();
  PresentWatch(const PresentWatch&) = delete;
  PresentWatch& operator=(const PresentWatch&) = delete;

  bool open(const std::string& display, std::string* why);
  // Starts watching w (stops watching the previous window).
  bool watch(XWindow w);
  XWindow watched() const { return window_; }
  // Appends the server times of the presents seen since the last call, and takes in the keys
  // and titles seen meanwhile.
  void drain(std::vector<uint32_t>* times);
  // The latest keys, titles and presents (a few hundred of each), oldest first.
  const std::vector<KeyMark>& keys() const { return keys_; }
  const std::vector<TitleMark>& titles() const { return titles_; }
  const std::vector<uint32_t>& recent_presents() const { return recent_; }
  // The serial the next key seen will have.
  uint64_t next_key_serial() const { return keys_seen_ + 1; }

 private:
  xcb_connection_t* c_ = nullptr;
  uint8_t major_ = 0;
  uint8_t first_event_ = 0;
  uint32_t damage_ = 0;
  XWindow window_ = 0;
  uint32_t net_wm_name_ = 0, utf8_ = 0;
  uint64_t keys_seen_ = 0;
  std::vector<KeyMark> keys_;
  std::vector<TitleMark> titles_;
  std::vector<uint32_t> recent_;
};

}  // namespace soak
