// Rollback session: input exchange over an unreliable datagram adapter, prediction by repeating
// the last confirmed input, rollback to the first mispredicted frame with load + resimulation,
// frame-advantage time sync, desync detection by exchanged state checksums, disconnect detection.
// A sync-test session runs one local player and rolls every frame back to check determinism.
//
// The game drives it once per loop iteration: add_local_input, then update_session, handling the
// returned game events in order (save, load, advance), then session_events. network_poll
// exchanges pending traffic; everything runs on the caller's thread, and the adapter callbacks
// run inside these calls.
#pragma once

#include <cstdint>
#include <vector>

namespace rollback {

struct Session;

enum class SessionType : int { Game = 0, SyncTest = 1 };

struct Config {
  int num_players = 2;
  int max_spectators = 0;
  int input_prediction_window = 8;
  int spectator_delay = 0;
  unsigned input_size = 2;
  unsigned state_size = 0;
  bool limited_saving = false;
  bool desync_detection = false;
  // Sync-test sessions: how many frames back each frame is resimulated (1 to the window).
  int check_distance = 0;
};

// An opaque peer address: the adapter owns the bytes.
struct NetAddress {
  const void* data = nullptr;
  unsigned size = 0;
};

// One received datagram, handed out by the adapter's receive callback and returned to it
// through free_data once the session has read it.
struct NetData {
  NetAddress addr;
  unsigned data_len = 0;
  const void* data = nullptr;
};

struct NetAdapter {
  void (*send_data)(const NetAddress* addr, const char* data, int length) = nullptr;
  // Returns an array of *length pointers; each is passed to free_data once read.
  NetData** (*receive_data)(int* length) = nullptr;
  void (*free_data)(void* data) = nullptr;
};

enum class ActorType : int { Local = 0, Remote = 1, Spectator = 2 };

enum class GameEventType : int { Advance = 0, Save = 1, Load = 2 };

struct GameEvent {
  GameEventType type;
  union {
    struct {
      int32_t frame;
      unsigned input_len;      // num_players * input_size bytes
      const uint8_t* inputs;   // player 0's input, then player 1's, ...
      bool rolling_back;
    } adv;
    struct {
      int32_t frame;
      uint32_t* checksum;      // the game writes the state's checksum here
      unsigned* state_len;     // and the state's length (at most state_size)
      uint8_t* state;          // and the state bytes (state_size of room)
      // Instead of copying into `state`, the game may swap a vector holding the state (as many
      // bytes as *state_len) into this, the slot's buffer, and keep the slot's old one. Loads
      // emitted before it in the batch still read the old one: a batch never loads a slot it
      // saved into earlier in the same batch.
      std::vector<uint8_t>* buffer;
    } save;
    struct {
      int32_t frame;
      unsigned state_len;
      const uint8_t* state;
    } load;
  } data;
};

enum class SessionEventType : int {
  Unknown = -1,
  PlayerSyncing = 0,
  PlayerConnected = 1,
  PlayerDisconnected = 2,
  SessionStarted = 3,
  SpectatorPaused = 4,
  SpectatorUnpaused = 5,
  DesyncDetected = 6,
};

struct SessionEvent {
  SessionEventType type;
  union {
    struct { int handle; } connected;
    struct { int handle; } disconnected;
    struct {
      int32_t frame;
      int remote_handle;
      uint32_t local_checksum;
      uint32_t remote_checksum;
    } desynced;
  } data;
};

struct SessionStats {
  uint32_t rollbacks = 0;          // loads performed
  uint32_t last_rollback = 0;      // frames resimulated by the last rollback
  uint32_t longest_rollback = 0;
  uint32_t rollback_frames = 0;    // advance events that were resimulations
  uint32_t stalled_updates = 0;    // updates that could not advance for lack of input
  uint32_t time_sync_waits = 0;    // updates held back because this side ran ahead
  int32_t current_frame = 0;
  int32_t confirmed_frame = -1;    // last frame whose inputs are all confirmed
};

struct NetworkStats {
  float last_ping = 0;  // ms
  float avg_ping = 0;   // ms
  float jitter = 0;     // ms
  uint32_t datagrams_sent = 0;
  uint32_t datagrams_received = 0;
  uint32_t bytes_sent = 0;
};

// Milliseconds of a monotonic clock; tests pass their own.
using ClockFn = uint64_t (*)(void* user);

bool create(Session** session, SessionType type = SessionType::Game);
void destroy(Session* session);
void start(Session* session, const Config* config);
void net_adapter_set(Session* session, const NetAdapter* adapter);
void set_clock(Session* session, ClockFn clock, void* user);
// Returns the actor's handle (its player index, in the order added), or -1.
int add_actor(Session* session, ActorType type, const NetAddress* addr);
void set_local_delay(Session* session, int handle, uint8_t delay);
void set_disconnect_timeout(Session* session, uint32_t ms);
// The input for this player's current frame (input_size bytes); applies delay frames later.
void add_local_input(Session* session, int handle, const void* input);
// Events stay valid until the next update_session call.
GameEvent** update_session(Session* session, int* count);
// Events stay valid until the next session_events call.
SessionEvent** session_events(Session* session, int* count);
void network_poll(Session* session);
void session_stats(Session* session, SessionStats* out);
void network_stats(Session* session, int handle, NetworkStats* out);

}  // namespace rollback
