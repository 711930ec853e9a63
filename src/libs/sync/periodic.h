// PeriodicLoop: a process's periodic chores, each with its own period and last run, served by one
// timer thread that sleeps until the next chore falls due. A chore that may block for long (the
// network, a walk over a large tree) runs on a thread of its own while it runs, so it never holds
// up the others; the rest run on the timer thread, one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "libs/sync/chan.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"

namespace halyard::sync {

// When a chore runs again.
enum class Pace {
  // On a fixed grid: first_delay after Start, then every period. A run that outlasts one or more
  // ticks is followed at once by one run; the further missed ticks are dropped.
  kGrid,
  // `period` after the previous run ends.
  kAfterEnd,
};

// Where a chore runs.
enum class RunOn {
  kTimerThread,  // quick work: the other chores wait while it runs
  kOwnThread,    // may block: a thread that lives only for the run
};

struct Chore {
  Duration period{};       // > 0
  Duration first_delay{};  // from Start() to the first run; >= 0
  Pace pace = Pace::kGrid;
  RunOn run_on = RunOn::kTimerThread;
  // The work. `ctx` is done once the loop is stopping: a long run should end early then.
  std::function<void(const Context& ctx)> run;
};

class PeriodicLoop {
 public:
  // `clock` must outlive the loop. Nothing runs before Start().
  PeriodicLoop(const Clock& clock, std::vector<Chore> chores);
  // Stops and joins, as Stop().
  ~PeriodicLoop();
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  // Starts the timer thread; the grids of the chores start now. Call once.
  void Start() EXCLUDES(mu_);
  // No chore starts a run after this; runs under way see their context done. Returns at once.
  // Thread-safe, idempotent; may be called from a chore.
  void Cancel();
  // Cancel(), then waits until the timer thread and every run under way have ended. Idempotent;
  // thread-safe, but never from a chore (it would wait for itself).
  void Stop() EXCLUDES(mu_);

 private:
  struct State {
    SteadyTime due;
    SteadyTime anchor;     // the grid's origin (kGrid)
    SteadyTime started;    // of the run under way or the last one
    bool running = false;  // on its own thread
    std::thread thread;    // that thread, joined once it reports its end
  };

  void serve();
  // Runs or starts every chore due at the clock's current time, the most overdue first.
  void runDue(std::vector<State>& states);
  void finished(size_t index, State& state, SteadyTime ended) const;

  const Clock& clock_;
  const std::vector<Chore> chores_;
  const Context stopping_;
  // Capacity: one per chore, as each has at most one run under way; sends never wait.
  Chan<size_t> ended_;
  Mutex mu_;
  std::thread timer_ GUARDED_BY(mu_);
};

}  // namespace halyard::sync
