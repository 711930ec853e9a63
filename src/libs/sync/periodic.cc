/*
 * Implements PeriodicLoop. Start spawns a timer thread running serve, which keeps one State per
 * chore and runs due chores through runDue. Between passes it sleeps in a Select on stopping_, the
 * ended_ channel and one Timer. When an own-thread run reports its end on ended_, serve joins that
 * thread and sets the chore's next due time through finished. Stop cancels stopping_ and joins the
 * timer thread, which joins any runs under way before it returns.
 */
#include "libs/sync/periodic.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "libs/sync/select.h"
#include "libs/sync/timer.h"

namespace halyard::sync {

PeriodicLoop::PeriodicLoop(const Clock& clock, std::vector<Chore> chores)
    : clock_(clock),
      chores_(std::move(chores)),
      stopping_(WithCancel(Context())),
      ended_(std::max<size_t>(chores_.size(), 1)) {}

PeriodicLoop::~PeriodicLoop() { Stop(); }

void PeriodicLoop::Start() {
  MutexLock lock(mu_);
  if (timer_.joinable()) return;
  timer_ = std::thread([this] { serve(); });
}

void PeriodicLoop::Cancel() { stopping_.Cancel(); }

void PeriodicLoop::Stop() {
  Cancel();
  std::thread timer;
  {
    MutexLock lock(mu_);
    // The thread is moved out under mu_ and joined outside it, so a second Stop finds nothing to
    // join.
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
}

void PeriodicLoop::serve() {
  std::vector<State> states(chores_.size());
  const SteadyTime start = clock_.SteadyNow();
  for (size_t i = 0; i < chores_.size(); i++) {
    // Each grid's origin is Start's time plus first_delay, which is also the first due time.
    states[i].anchor = DeadlineAfter(clock_, chores_[i].first_delay);
    states[i].due = states[i].anchor;
    states[i].started = start;
  }
  Timer timer(clock_, Duration::max());
  while (!stopping_.Done()) {
    runDue(states);
    SteadyTime next = SteadyTime::max();
    for (const State& s : states) {
      // Chores running on their own thread are skipped until they report their end; if every chore
      // is running, next stays max, the timer is stopped, and only stopping_ or ended_ can wake
      // the loop.
      if (!s.running) next = std::min(next, s.due);
    }
    const SteadyTime now = clock_.SteadyNow();
    if (next == SteadyTime::max()) {
      timer.Stop();
    } else {
      timer.Reset(next > now ? next - now : Duration::zero());
    }
    std::optional<size_t> ended;
    const int ready = Select({DoneCase(stopping_), RecvCase(ended_, &ended), TimerCase(timer)});
    // Index 1 is the RecvCase; a wake from the timer or from stopping_ just loops again.
    if (ready == 1 && ended) {
      State& s = states[*ended];
      // The run sends its index as its last step, so this join returns promptly.
      if (s.thread.joinable()) s.thread.join();
      s.running = false;
      finished(*ended, s, clock_.SteadyNow());
    }
  }
  // Runs under way see stopping_ done; their ends are all that is left to wait for.
  for (State& s : states) {
    if (s.thread.joinable()) s.thread.join();
  }
}

void PeriodicLoop::runDue(std::vector<State>& states) {
  for (;;) {
    if (stopping_.Done()) return;
    const SteadyTime now = clock_.SteadyNow();
    size_t pick = states.size();
    for (size_t i = 0; i < states.size(); i++) {
      if (states[i].running || states[i].due > now) continue;
      // Strict < keeps the lower index when due times tie.
      if (pick == states.size() || states[i].due < states[pick].due) pick = i;
    }
    if (pick == states.size()) return;
    State& s = states[pick];
    const Chore& chore = chores_[pick];
    // finished reads started to place the next grid tick.
    s.started = now;
    if (chore.run_on == RunOn::kOwnThread) {
      s.running = true;
      try {
        s.thread = std::thread([this, pick] {
          chores_[pick].run(stopping_);
          // ended_ has a slot for each chore, so this send never waits.
          ended_.Send(pick);
        });
        // Carries on picking other due chores without waiting for this run.
        continue;
      } catch (const std::system_error&) {
        // Without a thread of its own the run still happens, holding up the others meanwhile.
        s.running = false;
      }
    }
    // On the timer thread the clock is read again after the run, since the run takes time.
    chore.run(stopping_);
    finished(pick, s, clock_.SteadyNow());
  }
}

void PeriodicLoop::finished(size_t index, State& state, SteadyTime ended) const {
  const Chore& chore = chores_[index];
  if (chore.pace == Pace::kAfterEnd) {
    state.due = ended + chore.period;
    return;
  }
  // The first tick of the grid after the run started: at once when the run outlasted it.
  const SteadyTime from = std::max(state.started, state.anchor);
  // Example with anchor 10 s and period 10 s: a run that starts at 10 s and ends at 45 s gives due
  // 20 s, already past, so it runs again at once. That run starts at 45 s and gives 10 +
  // 10·(35/10+1) = 50 s.
  state.due = state.anchor + chore.period * ((from - state.anchor) / chore.period + 1);
}

}  // namespace halyard::sync
