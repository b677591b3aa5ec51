// The touch model: rings and their reports, frame-timed scripts played by the debug server's
// touch commands, key samples, and the commands' replies and errors.
#include <gtest/gtest.h>

#include <string>

#include "host/touch_state.h"

namespace tessel {
namespace {

// Drives TouchState through JSON command lines, recorded events and one take_frame call per frame,
// and reads back its JSON reports. A scripted command only queues steps; take_frame plays those
// that are due, which records them as events and lets them become gestures. The touch_down and
// touch_up commands skip the queue and are recorded at once. Tests build their own TouchState, so
// sequence numbers and pending scripts start afresh, and long reports are searched for the part
// that matters rather than compared whole.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reply starts as a marker text, so a command that is handled but writes no reply shows up as
// "untouched". A line that is not handled gives a text no real reply has.
std::string command(TouchState& t, const std::string& line) {
  std::string reply = "untouched";
  const bool handled = t.handle_command(line, reply);
  return handled ? reply : "(not handled)";
}

// Plays frames the way the session's vblank step does.
void play_frames(TouchState& t, uint64_t& frame, int count) {
  // The frame number is raised before it is used and belongs to the caller, so a second call
  // carries on where the first one stopped.
  TouchFrame f;
  for (int i = 0; i < count; ++i) t.take_frame(f, ++frame, 0);
}

TEST(TouchState, EventRingKeepsTheNewest8192) {
  TouchState t;
  EXPECT_TRUE(contains(t.events_json(0, 0), "\"total\":0,\"oldest\":0,\"newest\":0,\"events\":[]"));
  for (int i = 0; i < 9000; ++i) {
    TouchEvent e;
    e.pointer = i % 3;
    e.phase = kTouchMove;  // moves of unknown pointers: recorded, no gestures
    t.record_event(e);
  }
  const std::string all = t.events_json(0, 0);
  // Sequence numbers start at 1, so after 9000 events the ring holds 9000 - 8192 + 1 = 809 up to
  // 9000.
  EXPECT_TRUE(contains(all, "\"total\":9000,\"oldest\":809,\"newest\":9000,")) << all.substr(0, 120);
  EXPECT_TRUE(contains(all, "{\"seq\":809,")) << "the oldest kept event comes first";
  // A limit of 0 stands for the default: 512 events from 809 on end at 1320, and 1321 is the first
  // left out.
  EXPECT_FALSE(contains(all, "{\"seq\":1321,")) << "the default limit is 512";
  // The first argument is the last event already seen, so asking from 8998 starts at 8999. Event
  // 9000 was made with i = 8999, hence pointer 8999 % 3 = 2 below.
  const std::string tail = t.events_json(8998, 10);
  EXPECT_TRUE(contains(tail, "[{\"seq\":8999,"));
  EXPECT_TRUE(contains(tail, "{\"seq\":9000,\"t_ms\":0,\"frame\":0,\"pointer\":2,\"phase\":\"move\",\"source\":\"finger\""));
}

TEST(TouchState, ScriptedTapLongPressAndDragBecomeGestures) {
  struct Case {
    const char* line;
    int frames;
    const char* gesture;
  };
  // The frame counts leave room for the whole script, release included. The long press gets 45
  // frames, about 753 ms at 16.7427 ms each, to pass its 450 ms threshold; the others need only a
  // few.
  const Case cases[] = {
      {R"({"cmd":"touch_tap","x":120,"y":80})", 8, "\"kind\":\"tap\""},
      {R"({"cmd":"touch_long_press","x":120,"y":80})", 45, "\"kind\":\"long_press\""},
      {R"({"cmd":"touch_drag","points":[[20,80],[60,80],[100,80]]})", 8, "\"swipe\":\"right\""},
      {R"({"cmd":"touch_two_finger_tap","x":50,"y":50})", 8, "\"kind\":\"two_finger_tap\""},
      {R"({"cmd":"touch_three_finger_tap","x":50,"y":50,"space":"drawable"})", 8, "\"kind\":\"three_finger_tap\""},
      {R"({"cmd":"touch_script","steps":[{"f":0,"phase":"down","pointer":4,"x":10,"y":10},{"f":2,"phase":"up","pointer":4,"x":10,"y":10}]})",
       5, "\"pointer\":4,"},
  };
  for (const Case& c : cases) {
    TouchState t;
    uint64_t frame = 0;
    const std::string reply = command(t, c.line);
    EXPECT_TRUE(contains(reply, "\"ok\":true")) << c.line << " -> " << reply;
    EXPECT_FALSE(contains(t.gestures_json(0, 0), "\"kind\"")) << "nothing plays before the next frame";
    play_frames(t, frame, c.frames);
    const std::string gestures = t.gestures_json(0, 0);
    EXPECT_TRUE(contains(gestures, c.gesture)) << c.line << "\n" << gestures;
    EXPECT_EQ(t.active_pointers(), 0) << c.line;
  }
}

TEST(TouchState, ScriptStepsPlayOnTheScriptClock) {
  TouchState t;
  uint64_t frame = 100;
  // Three points make four steps: a down, two moves and an up.
  EXPECT_EQ(command(t, R"({"cmd":"touch_drag","points":[[1,1],[2,2],[3,3]]})"), "{\"ok\":true,\"queued_steps\":4}");
  // down at f 0, moves at f 2 and 4, up at f 5; every step gets the frame that played it.
  TouchFrame f;
  std::string phases;
  for (int i = 0; i < 7; ++i) {
    // The same time, 5000, is passed for all seven frames. An event at 5033 therefore shows that
    // later steps are timed from the script's start by frame count, 2 * 16.7427 = 33.5 ms, and not
    // by the time passed in.
    t.take_frame(f, ++frame, 5000);
    for (const TouchEvent& e : f.events) phases += std::string(touch_phase_name(e.phase)) + "@" + std::to_string(e.frame) + " ";
  }
  EXPECT_EQ(phases, "down@101 move@103 move@105 up@106 ");
  const std::string events = t.events_json(0, 0);
  EXPECT_TRUE(contains(events, "\"t_ms\":5000,\"frame\":101,")) << events;
  EXPECT_TRUE(contains(events, "\"t_ms\":5033,\"frame\":103,")) << "2 frames of 16.7427 ms";
  EXPECT_TRUE(contains(events, "\"source\":\"tcp\""));
}

TEST(TouchState, NewScriptReplacesThePendingOne) {
  TouchState t;
  uint64_t frame = 0;
  command(t, R"({"cmd":"touch_tap","x":10,"y":10,"hold_frames":30})");
  play_frames(t, frame, 2);
  EXPECT_EQ(t.active_pointers(), 1);
  // The second tap names another pointer, so its own down and up cannot lift the first one.
  command(t, R"({"cmd":"touch_tap","x":10,"y":10,"pointer":1})");
  // Forty frames go well past the 30 of the first hold, so its release would have played by now if
  // it were still queued.
  play_frames(t, frame, 40);
  EXPECT_EQ(t.active_pointers(), 1) << "the first script's release was dropped; its pointer stays down";
}

TEST(TouchState, CommandRepliesAndErrors) {
  struct Case {
    const char* line;
    const char* reply;
  };
  // A line that is not a JSON object, or whose cmd is not a touch command, is left for others,
  // even if touch_tap appears somewhere in it. An unknown name starting with touch_ is answered
  // with an error. Replies containing a bracket followed by a quote need the j delimiter, as a
  // plain raw string would end there. An empty script is valid and queues nothing, and a
  // two-finger tap is four steps, two downs and two ups.
  const Case cases[] = {
      {R"({"cmd":"ping"})", "(not handled)"},
      {R"({"cmd":"ping","note":"touch_tap"})", "(not handled)"},
      {R"({"cmd":"touch_tap")", "(not handled)"},
      {R"(["touch_tap"])", "(not handled)"},
      {R"({"cmd":"touch_bogus"})", R"({"ok":false,"error":"unknown touch command"})"},
      {R"({"cmd":"touch_drag","points":[[1,2]]})", R"j({"ok":false,"error":"touch_drag needs points:[[x,y],...] (>=2)"})j"},
      {R"({"cmd":"touch_drag"})", R"j({"ok":false,"error":"touch_drag needs points:[[x,y],...] (>=2)"})j"},
      {R"({"cmd":"touch_drag","points":[[1,2],[3,"a"]]})", R"({"ok":false,"error":"touch_drag point must be [x,y]"})"},
      {R"({"cmd":"touch_drag","points":[[1,2],3]})", R"({"ok":false,"error":"touch_drag point must be [x,y]"})"},
      {R"({"cmd":"touch_script","steps":{}})", R"({"ok":false,"error":"touch_script needs steps:[{f,phase,pointer,x,y}]"})"},
      {R"({"cmd":"touch_script","steps":[{"phase":"hover"}]})",
       R"({"ok":false,"error":"touch_script step needs phase down|move|up|cancel"})"},
      {R"({"cmd":"touch_script","steps":[]})", R"({"ok":true,"queued_steps":0})"},
      {R"({"cmd":"touch_tap","hold_frames":-1})", R"({"ok":false,"error":"touch counts and frame offsets must not be negative"})"},
      {R"({"cmd":"touch_drag","points":[[1,2],[3,4]],"frames_per_point":-2})",
       R"({"ok":false,"error":"touch counts and frame offsets must not be negative"})"},
      {R"({"cmd":"touch_script","steps":[{"f":-1,"phase":"down"}]})",
       R"({"ok":false,"error":"touch counts and frame offsets must not be negative"})"},
      {R"({"cmd":"touch_down","x":120,"y":80})", R"({"ok":true})"},
      {R"({"cmd":"touch_back"})", R"({"ok":true})"},
      {R"({"cmd":"touch_two_finger_tap","pointer":9})", R"({"ok":true,"queued_steps":4})"},
  };
  for (const Case& c : cases) {
    TouchState t;
    EXPECT_EQ(command(t, c.line), c.reply) << c.line;
  }
}

TEST(TouchState, RefusedCommandQueuesNothing) {
  TouchState t;
  uint64_t frame = 0;
  command(t, R"({"cmd":"touch_tap","x":5,"y":5})");
  command(t, R"({"cmd":"touch_long_press","hold_frames":-5})");
  // The two pending steps are the first tap's down and up. A refused command must be checked in
  // full before the old script is replaced.
  EXPECT_TRUE(contains(t.status_json(), "\"script_pending\":2,")) << "the earlier script is untouched";
  play_frames(t, frame, 8);
  EXPECT_EQ(t.active_pointers(), 0);
}

TEST(TouchState, DirectEventsMapBetweenViewAndDrawable) {
  TouchState t;
  TouchLayout l;
  l.drawable_w = 1000;
  l.drawable_h = 700;
  l.content_x = 20;
  l.content_y = 30;
  l.content_w = 960;
  l.content_h = 640;
  t.set_layout(l);
  // The content is 960 by 640 for a 240 by 160 view, so the scale is 4: 20 + 120 * 4 = 500 and 30
  // + 80 * 4 = 350.
  command(t, R"({"cmd":"touch_down","x":120,"y":80,"pointer":2})");
  // The way back gives (10 - 20) / 4 = -2.5 and (10 - 30) / 4 = -5. Points outside the picture
  // keep their negative position and are marked as not in view, not clamped.
  command(t, R"({"cmd":"touch_up","x":10,"y":10,"space":"drawable"})");
  const std::string ev = t.events_json(0, 0);
  EXPECT_TRUE(contains(ev, "\"pointer\":2,\"phase\":\"down\",\"source\":\"tcp\",\"dx\":500.0,\"dy\":350.0,\"vx\":120.00,\"vy\":80.00,\"in_view\":true"))
      << ev;
  EXPECT_TRUE(contains(ev, "\"dx\":10.0,\"dy\":10.0,\"vx\":-2.50,\"vy\":-5.00,\"in_view\":false")) << ev;
}

TEST(TouchState, LongPressThresholdFollowsTheTimings) {
  // The second value shows that the threshold comes from set_timings and is not a fixed 450.
  for (uint32_t threshold : {450u, 650u}) {
    TouchState t;
    t.set_timings(350, threshold);
    TouchEvent down;
    down.t_ms = 1000;
    t.record_event(down);
    // One millisecond early gives nothing, and the exact threshold is enough. The finger never
    // lifts, so tick alone must report the press.
    t.tick(1000 + threshold - 1);
    EXPECT_FALSE(contains(t.gestures_json(0, 0), "long_press")) << threshold;
    t.tick(1000 + threshold);
    EXPECT_TRUE(contains(t.gestures_json(0, 0), "long_press")) << threshold;
  }
}

TEST(TouchState, HostGesturesFollowTheClaims) {
  struct Case {
    uint32_t claims;
    size_t host;
  };
  // Of the four kinds recorded, a plain tap never goes to the host, which leaves three. A claim
  // takes its own kind away from the host, and with both claimed only the three-finger tap
  // remains.
  for (const Case& c : {Case{0, 3}, Case{kTouchClaimLongPress, 2}, Case{kTouchClaimBack, 2},
                        Case{kTouchClaimLongPress | kTouchClaimBack, 1}}) {
    TouchState t;
    t.set_claims(c.claims);
    for (uint8_t kind : {kGestureLongPress, kGestureBack, kGestureThreeFingerTap, kGestureTap}) {
      TouchGesture g;
      g.kind = kind;
      t.record_gesture(g);
    }
    EXPECT_EQ(t.take_host_gestures().size(), c.host) << c.claims;
    // Taking the gestures empties the list, so the host acts on each one once.
    EXPECT_TRUE(t.take_host_gestures().empty());
  }
}

TEST(TouchState, SamplesReportFiltersByFrame) {
  TouchState t;
  for (uint64_t f = 1; f <= 5; ++f) t.record_sample({f, 0x3FF, static_cast<uint16_t>(0x3FF & ~1u), 0x3FE});
  // Here the first argument is the first frame wanted and is included, unlike the sequence number
  // given to events_json. The total still counts all five samples.
  const std::string s = t.samples_json(4, 0);
  EXPECT_EQ(s, "{\"ok\":true,\"total\":5,\"samples\":[{\"frame\":4,\"host\":1023,\"synth\":1022,\"composed\":1022},"
               "{\"frame\":5,\"host\":1023,\"synth\":1022,\"composed\":1022}]}");
  EXPECT_TRUE(contains(t.diagnostics_json(), "\"key_synth\":{\"ok\":true,\"total\":5,"));
}

}  // namespace
}  // namespace tessel
