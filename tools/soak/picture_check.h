// Whether a window shows the frame its game says it presented: the frame fitted into the
// window's drawable (a letterbox on the long sides, any scale), against a frame or two of lag,
// pixel by pixel. A window that shows a magnified, shifted or stale part of the frame does not,
// nor one whose picture differs from the frame in a single pixel (a cursor left on another
// item).
#pragma once

#include <string>
#include <vector>

#include "x_display.h"

namespace soak {

// Where a frame of frame_w x frame_h lies in a drawable: as large as fits, centred.
struct FrameFit {
  int x = 0, y = 0, width = 0, height = 0;
};
FrameFit fit_frame(int drawable_w, int drawable_h, int frame_w, int frame_h);

struct PictureVerdict {
  bool judged = false;  // false: too little of the frame shows, it is shown at a scale under 2
                        // other than 1, or it is too plain to tell
  bool ok = true;
  double matched = 0;   // the share of the frame's edges the window shows where they belong
  std::string what;     // what the window shows instead, when not ok
};

// window: a capture of the window, whose top-left corner is the drawable's (a drawable larger
// than the window shows only its top-left part). frames: the game's frames around the capture,
// all of one size; the window shows one of them whole. Each window pixel inside the picture
// shows its frame pixel, or at a border between two frame pixels either of them; the
// picture's edges may lie up to two frame pixels off the centred fit (the renderer rounds its
// letterbox to whole frame pixels).
PictureVerdict judge_window_picture(const Picture& window, int drawable_w, int drawable_h,
                                    const std::vector<const Picture*>& frames);

// The picture in a debug-server reply ({"ok":true,"w":W,"h":H,...,"data":"<hex RGB>"}).
bool read_frame_reply(const std::string& reply, Picture* out);

}  // namespace soak
