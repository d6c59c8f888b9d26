// The team threads: one per team size, each serving one job at a time, the callers taking turns.
#include "team_thread.h"

#include <omp.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "worker_threads.h"

namespace tvsplit_core {
namespace {

// True on the module's team threads. In the initial-exec model, as all of the module's thread-local data: the
// loader gives the module a static thread-local block (CMakeLists.txt).
thread_local bool tOnTeamThread = false;

struct Job {
  const std::function<void()> *work = nullptr;
  std::exception_ptr error;
  bool done = false;
};

// A thread with an OpenMP team of its own, of one size, serving one job at a time.
class TeamThread {
 public:
  // Returns once the thread's team has started; null when the thread cannot start. Never destroyed: it waits
  // for work until the process ends.
  static TeamThread *Start(int size) {
    auto *team = new TeamThread;
    try {
      std::thread(&TeamThread::Serve, team, size).detach();
    } catch (const std::system_error &) {
      delete team;
      return nullptr;
    }
    std::unique_lock<std::mutex> lock(team->mutex_);
    team->finished_.wait(lock, [team] { return team->started_; });
    return team;
  }

  void Run(const std::function<void()> &work) {
    Job job;
    job.work = &work;
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    wake_.notify_one();
    finished_.wait(lock, [&job] { return job.done; });
    job_ = nullptr;
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  void Serve(int size) {
    tOnTeamThread = true;
    // The team starts here, once, with as many threads as can: the runtime keeps it for this thread's regions.
    omp_set_num_threads(tvsplit_start_worker_threads(size));
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    finished_.notify_all();
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr && !job_->done; });
      Job &job = *job_;
      lock.unlock();
      try {
        (*job.work)();
      } catch (...) {
        job.error = std::current_exception();
      }
      lock.lock();
      job.done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;  // started_, job_ and each job's done
  std::condition_variable wake_, finished_;
  bool started_ = false;
  Job *job_ = nullptr;
};

// One call at a time in the whole process, each on the team thread of its size.
std::mutex gTurn;
std::map<int, TeamThread *> gTeams;  // by team size, with gTurn held; null where the thread could not start

// The team thread of a size, started now if it is new. A team's threads are counted and then started: while
// that runs the caller holds the GIL as well as gTurn, so that no Python thread and no other call takes the
// memory the counted threads leave between the two (the OpenMP runtime ends the process when a team's thread
// cannot start). Waiting for the GIL with gTurn held is safe: gTurn is only ever waited for without the GIL.
TeamThread *TeamOfSize(int size) {
  const auto found = gTeams.find(size);
  if (found != gTeams.end()) return found->second;
  TeamThread *team = nullptr;
  {
    const pybind11::gil_scoped_acquire gil;
    team = TeamThread::Start(size);
  }
  gTeams.emplace(size, team);
  return team;
}

// The largest started team of at most `size` threads: one of the size asked for when it can start, else a
// smaller one (results do not depend on the count); null when none has started.
TeamThread *TeamOfAtMost(int size) {
  TeamThread *const team = TeamOfSize(size);
  if (team != nullptr) return team;
  for (auto smaller = std::make_reverse_iterator(gTeams.lower_bound(size)); smaller != gTeams.rend(); ++smaller)
    if (smaller->second != nullptr) return smaller->second;
  return nullptr;
}

// The calling thread's regions on one thread, its own setting restored afterwards.
void RunAlone(const std::function<void()> &work) {
  // In a forked child every region already runs on one thread (tvsplit_threads_for): the setting is left alone,
  // as it costs the runtime an allocation it cannot report.
  if (tvsplit_in_forked_child()) return work();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  try {
    work();
  } catch (...) {
    omp_set_num_threads(saved);
    throw;
  }
  omp_set_num_threads(saved);
}

}  // namespace

void RunOnTeam(int threads, const std::function<void()> &work) {
  // A forked child has the parent's record of the team threads, not the threads (and maybe a lock one held).
  if (tvsplit_in_forked_child() || tOnTeamThread) return RunAlone(work);
  const int processors = omp_get_num_procs();
  const std::lock_guard<std::mutex> turn(gTurn);
  TeamThread *const team = TeamOfAtMost(threads <= 0 ? processors : std::min(threads, processors));
  if (team == nullptr) return RunAlone(work);
  team->Run(work);
}

void StartTeams() {
  if (tvsplit_in_forked_child()) return;
  // Called while the module is imported, with the GIL held: nothing else can hold gTurn yet.
  const std::lock_guard<std::mutex> turn(gTurn);
  for (const int size : {1, omp_get_num_procs()})
    if (gTeams.find(size) == gTeams.end()) gTeams.emplace(size, TeamThread::Start(size));
}

}  // namespace tvsplit_core
