#include "fight_count.h"

#include <algorithm>

namespace soak {

namespace {

std::string counts_text(const std::set<uint32_t>& counts) {
  std::string out;
  for (uint32_t c : counts) out += (out.empty() ? "" : " or ") + std::to_string(c);
  return out;
}

}  // namespace

void FightCount::lose(const std::string& why) {
  if (lost_.empty()) lost_ = why;
}

void FightCount::now_is(uint64_t now, Machines machines) {
  running_ = machines;
  history_.push_back({now, std::move(machines)});
}

void FightCount::start_if_idle(uint64_t now, bool online) {
  if (running_) return;
  // The match's machine starts from the newest bytes of the file.
  Machines start;
  for (uint32_t c : file_) start.insert({c, false});
  online_ = online;
  rewind_from_ = history_.size();
  now_is(now, std::move(start));
}

void FightCount::fight_begun(uint64_t now, bool online) {
  start_if_idle(now, online);
  Machines next;
  for (const Machine& m : *running_) {
    if (!m.second) next.insert({m.first + 1, true});
  }
  if (next.empty()) {
    lose("a fight began in a match whose fight had begun already");
    next.insert({running_->begin()->first + 1, true});
  }
  now_is(now, std::move(next));
}

void FightCount::slot_save_pressed(int slot, uint64_t now) { presses_[slot].push_back(now); }

void FightCount::slot_saved(int slot) {
  std::vector<uint64_t>& pressed = presses_[slot];
  if (pressed.empty()) {
    // Nothing tells when it was taken.
    slots_.erase(slot);
    return;
  }
  // Files are written in the order their states were taken, each after its key: the earliest
  // key not answered yet is no later than this state's.
  const uint64_t from = pressed.front();
  pressed.erase(pressed.begin());
  Machines content;
  // Taken in a match that had said nothing yet: as it started.
  if (!running_) {
    for (uint32_t c : file_) content.insert({c, false});
  }
  for (size_t i = 0; i < history_.size(); ++i) {
    const bool in_force_then = i + 1 == history_.size() || history_[i + 1].at > from;
    if (history_[i].at >= from || in_force_then) content.insert(history_[i].machines.begin(), history_[i].machines.end());
  }
  if (content.empty()) {
    slots_.erase(slot);
    return;
  }
  slots_[slot] = std::move(content);
}

void FightCount::slot_loaded(int slot, uint64_t now, bool online) {
  start_if_idle(now, online);
  const auto it = slots_.find(slot);
  if (it == slots_.end()) {
    lose("slot " + std::to_string(slot) + " was loaded, and the walk does not know when its state was taken");
    return;
  }
  // The rewind history starts again at a load.
  rewind_from_ = history_.size();
  now_is(now, it->second);
}

void FightCount::rewound(uint64_t now, bool online) {
  start_if_idle(now, online);
  Machines back;
  for (size_t i = rewind_from_; i < history_.size(); ++i) back.insert(history_[i].machines.begin(), history_[i].machines.end());
  now_is(now, std::move(back));
}

void FightCount::match_ended() {
  if (running_ && !online_) {
    std::set<uint32_t> left;
    for (const Machine& m : *running_) left.insert(m.first);
    file_ = std::move(left);
  }
  running_.reset();
  online_ = false;
}

void FightCount::game_ended() {
  match_ended();
  presses_.clear();
  history_.clear();
  rewind_from_ = 0;
}

std::string FightCount::judge(uint32_t count) const {
  if (lost() || file_.count(count) != 0) return {};
  return "the fixture cartridge's battery save counts " + std::to_string(count) +
         " fights begun where the walk's local and training matches leave " + counts_text(file_);
}

void FightCount::resync(uint32_t count) {
  lost_.clear();
  file_ = {count};
  running_.reset();
  online_ = false;
  history_.clear();
  rewind_from_ = 0;
}

}  // namespace soak
