// soak: plays the fixture builds of the launcher, the game host and the combat module like a
// restless player, on a private X server, and checks after every action that nothing broke.
//
//   soak [--seed S] [--seeds M] [--steps N] [--minutes T] [--jobs J] [--work DIR] [--keep]
//        [--actions FILE] [--print] [--hold SECONDS] [--verbose]
//
// Action k of seed S is drawn from (S, k) alone, so "--seed S --steps N" replays a walk
// exactly; each seed's walk is also written to DIR/seed-S.actions, and "--actions FILE" replays
// such a record (or a shortened copy of it) with the seed it names. A failure prints the seed,
// the step, the actions so far and the ends of the logs, and the exit code is 1. "--verbose"
// prints what the walk does as it does it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "soak_run.h"
#include "walk.h"

extern char** environ;

namespace {

struct Options {
  uint64_t seed = 1;
  bool seed_given = false;
  int seeds = 1;
  int steps = 200;
  double minutes = 0;
  int jobs = 1;
  std::string work;
  std::string actions;
  bool keep = false;
  bool print = false;
  bool child = false;
  bool verbose = false;
  int hold = 0;  // seconds to leave everything running after a failure, for a look
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (a != name || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (const char* v = value("--seed")) {
      o->seed = std::strtoull(v, nullptr, 10);
      o->seed_given = true;
    } else if (const char* v = value("--seeds")) {
      o->seeds = std::atoi(v);
    } else if (const char* v = value("--steps")) {
      o->steps = std::atoi(v);
    } else if (const char* v = value("--minutes")) {
      o->minutes = std::atof(v);
    } else if (const char* v = value("--jobs")) {
      o->jobs = std::max(1, std::atoi(v));
    } else if (const char* v = value("--work")) {
      o->work = v;
    } else if (const char* v = value("--actions")) {
      o->actions = v;
    } else if (const char* v = value("--hold")) {
      o->hold = std::atoi(v);
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--print") {
      o->print = true;
    } else if (a == "--child") {
      o->child = true;
    } else if (a == "--verbose") {
      o->verbose = true;
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return o->seeds >= 1 && o->steps >= 0;
}

soak::RunConfig default_config(const std::string& work, bool verbose) {
  soak::RunConfig c;
  const std::string bin = SOAK_BINARY_DIR;
  c.products.launcher = bin + "/quorgate_fixture/quorgate";
  c.products.host = bin + "/quorhost_fixture/quorhost";
  c.products.module = bin + "/quorduel_fixture/libquorduel.so";
  c.products.jp_rom = SOAK_JP_CART;
  c.products.us_rom = std::string(SOAK_FIXTURE_DIR) + "/us_menu.gba";
  c.products.bios = std::string(SOAK_FIXTURE_DIR) + "/test_bios.bin";
  c.products.rendezvous = bin + "/tools/quor_rendezvous";
  // The rooms meet through a rendezvous server only when the build names one on this machine.
  if (std::strcmp(SOAK_RENDEZVOUS_HOST, "127.0.0.1") == 0) c.products.rendezvous_port = SOAK_RENDEZVOUS_PORT;
#if defined(SOAK_SANITIZED)
  c.products.sanitized = true;
  c.limits.startup_ms = 8000;
  c.limits.handoff_ms = 6000;
  c.limits.jitter_ms = 200;
  c.limits.exit_ms = 60000;
  c.limits.rss_slack_kib = 512 * 1024;
#endif
  c.work = work;
  c.verbose = verbose;
  return c;
}

std::vector<soak::Action> read_actions(const std::string& path, uint64_t* seed) {
  std::vector<soak::Action> out;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "soak: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::string bad;
  if (!soak::read_record(in, &out, seed, &bad)) {
    std::fprintf(stderr, "soak: not an action: %s\n", bad.c_str());
    std::exit(2);
  }
  return out;
}

// One seed's walk in this process; 0 when every check held.
int run_seed(const Options& o, uint64_t seed) {
  const soak::RunConfig config = default_config(o.work, o.verbose);
  std::vector<soak::Action> recorded;
  if (!o.actions.empty()) {
    // The record's seed (or its file name's, for a record that names none), unless the command
    // line names one.
    uint64_t named = seed;
    soak::seed_of_record_name(o.actions, &named);
    recorded = read_actions(o.actions, &named);
    if (!o.seed_given) seed = named;
  }
  const int steps = o.actions.empty() ? o.steps : static_cast<int>(recorded.size());
  std::filesystem::create_directories(o.work);
  const std::string record_path = o.work + "/seed-" + std::to_string(seed) + ".actions";
  std::ofstream record(record_path, std::ios::trunc);
  record << soak::record_header(seed);
  std::vector<std::string> done;
  const bool tty = ::isatty(2) != 0;
  const uint64_t started = soak::now_ms();
  soak::SoakRun run(config, seed);
  int k = 0;
  std::string reason;
  try {
    run.setup();
    for (; k < steps; ++k) {
      const soak::Action a = o.actions.empty() ? soak::draw_action(seed, static_cast<uint64_t>(k)) : recorded[k];
      const std::string text = soak::action_text(a);
      record << k << '\t' << text << '\n';
      record.flush();
      done.push_back(text);
      run.act(a);
      run.check();
      const double seconds = static_cast<double>(soak::now_ms() - started) / 1000.0;
      if (tty) {
        std::fprintf(stderr, "\r[soak] seed %llu step %d/%d %6.1f s  %-28.28s %-40.40s",
                     static_cast<unsigned long long>(seed), k + 1, steps, seconds, run.phase_text().c_str(), text.c_str());
      } else if ((k + 1) % 25 == 0 || k + 1 == steps) {
        std::fprintf(stderr, "[soak] seed %llu step %d/%d %.1f s %s\n", static_cast<unsigned long long>(seed), k + 1,
                     steps, seconds, run.phase_text().c_str());
      }
    }
    run.finish();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (tty) std::fprintf(stderr, "\n");
  if (reason.empty()) {
    std::fprintf(stderr,
                 "[soak] seed %llu: %d actions in %.1f s, every check held (%d pictures of the window judged in %.1f s)\n",
                 static_cast<unsigned long long>(seed), steps, static_cast<double>(soak::now_ms() - started) / 1000.0,
                 run.pictures_judged(), static_cast<double>(run.picture_ms()) / 1000.0);
    if (!o.keep) {
      std::error_code ec;
      std::filesystem::remove_all(run.folder(), ec);
    }
    return 0;
  }
  std::string text = "soak: FAILED seed=" + std::to_string(seed) + " step=" + std::to_string(k) + " of " +
                     std::to_string(steps) + "\n  what: " + reason + "\n  again: scripts/soak.sh --seed " +
                     std::to_string(seed) + " --steps " + std::to_string(std::min(k + 1, steps)) + " (record: " + record_path +
                     ")\n  actions so far:\n";
  for (size_t i = 0; i < done.size(); ++i) text += "    " + std::to_string(i) + "\t" + done[i] + "\n";
  text += run.report();
  std::fputs(text.c_str(), stderr);
  if (o.hold > 0) {
    std::fprintf(stderr, "[soak] leaving the run's processes for %d s\n", o.hold);
    ::sleep(static_cast<unsigned>(o.hold));
  }
  return 1;
}

// Seeds in child processes, a few at a time.
int run_jobs(const Options& o, char** argv) {
  std::vector<std::pair<pid_t, uint64_t>> running;
  int failed = 0, finished = 0;
  uint64_t next = o.seed;
  const uint64_t deadline = soak::now_ms() + static_cast<uint64_t>(o.minutes * 60000.0);
  auto more = [&] {
    return o.minutes > 0 ? soak::now_ms() < deadline : next < o.seed + static_cast<uint64_t>(o.seeds);
  };
  while (more() || !running.empty()) {
    while (more() && static_cast<int>(running.size()) < o.jobs) {
      const std::string seed = std::to_string(next);
      const std::string steps = std::to_string(o.steps);
      std::vector<std::string> args = {argv[0], "--child", "--seed", seed, "--steps", steps, "--work", o.work};
      if (o.keep) args.push_back("--keep");
      if (o.verbose) args.push_back("--verbose");
      std::vector<char*> raw;
      for (std::string& s : args) raw.push_back(s.data());
      raw.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, raw.data(), environ) != 0) {
        std::fprintf(stderr, "soak: cannot start a walk\n");
        return 1;
      }
      running.emplace_back(pid, next++);
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid <= 0) break;
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->first != pid) continue;
      ++finished;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      running.erase(it);
      break;
    }
  }
  std::fprintf(stderr, "[soak] %d walks of %d actions, %d failed\n", finished, o.steps, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  if (o.work.empty()) o.work = "/tmp/soak-" + std::to_string(::getpid());
  if (o.print) {
    for (int k = 0; k < o.steps; ++k) {
      std::printf("%d\t%s\n", k, soak::action_text(soak::draw_action(o.seed, static_cast<uint64_t>(k))).c_str());
    }
    return 0;
  }
  if (o.child || (o.seeds == 1 && o.minutes <= 0 && o.jobs == 1) || !o.actions.empty()) return run_seed(o, o.seed);
  if (o.jobs == 1 && o.minutes <= 0) {
    int status = 0;
    for (int i = 0; i < o.seeds; ++i) status |= run_seed(o, o.seed + static_cast<uint64_t>(i));
    return status;
  }
  return run_jobs(o, argv);
}
