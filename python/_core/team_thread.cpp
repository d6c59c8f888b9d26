// The team threads: one per team size, each serving one job at a time, the callers taking turns.
#include "team_thread.h"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "worker_threads.h"

namespace tvsplit_core {
namespace {

struct Job {
  const std::function<void()> *work = nullptr;
  std::exception_ptr error;
  bool done = false;
};

// A thread with an OpenMP team of its own, of one size, serving one job at a time.
class TeamThread {
 public:
  // Null when the thread cannot start. Never destroyed: it waits for work until the process ends.
  static TeamThread *Start(int size) {
    auto *team = new TeamThread;
    try {
      std::thread(&TeamThread::Serve, team, size).detach();
    } catch (const std::system_error &) {
      delete team;
      return nullptr;
    }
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
    // The team starts here, once, with as many threads as can: the runtime keeps it for this thread's regions.
    omp_set_num_threads(tvsplit_start_worker_threads(size));
    std::unique_lock<std::mutex> lock(mutex_);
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

  std::mutex mutex_;  // job_ and each job's done
  std::condition_variable wake_, finished_;
  Job *job_ = nullptr;
};

// One call at a time in the whole process, each on the team thread of its size.
std::mutex gTurn;
std::map<int, TeamThread *> gTeams;  // by team size, with gTurn held; null where the thread could not start

TeamThread *TeamOfSize(int size) {
  const auto found = gTeams.find(size);
  if (found != gTeams.end()) return found->second;
  TeamThread *const team = TeamThread::Start(size);
  gTeams.emplace(size, team);
  return team;
}

// The calling thread's regions on one thread, its own setting restored afterwards.
void RunAlone(const std::function<void()> &work) {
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
  if (tvsplit_in_forked_child()) return RunAlone(work);
  const int processors = omp_get_num_procs();
  const std::lock_guard<std::mutex> turn(gTurn);
  TeamThread *const team = TeamOfSize(threads <= 0 ? processors : std::min(threads, processors));
  if (team == nullptr) return RunAlone(work);
  team->Run(work);
}

void PrepareCallingThread() { (void)std::uncaught_exceptions(); }

void StartDefaultTeam() {
  if (tvsplit_in_forked_child()) return;
  const std::lock_guard<std::mutex> turn(gTurn);
  TeamThread *const team = TeamOfSize(omp_get_num_procs());
  if (team != nullptr) team->Run([] {});  // returns once the team has started
}

}  // namespace tvsplit_core
