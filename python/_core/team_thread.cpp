// The team thread: a queue of one, taken in turn by the callers.
#include "team_thread.h"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "worker_threads.h"

namespace tvsplit_core {
namespace {

struct Job {
  const std::function<void()> *work = nullptr;
  int threads = 1;
  std::exception_ptr error;
  bool done = false;
};

class TeamThread {
 public:
  // Null when the thread cannot start. Never destroyed: it waits for work until the process ends.
  static TeamThread *Get() {
    static TeamThread *const team = Start();
    return team;
  }

  void Run(const std::function<void()> &work, int threads) {
    const std::lock_guard<std::mutex> turn(turn_);
    Job job;
    job.work = &work;
    job.threads = threads;
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    wake_.notify_one();
    finished_.wait(lock, [&job] { return job.done; });
    job_ = nullptr;
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  static TeamThread *Start() {
    auto *team = new TeamThread;
    try {
      std::thread(&TeamThread::Serve, team).detach();
    } catch (const std::system_error &) {
      delete team;
      return nullptr;
    }
    return team;
  }

  void Serve() {
    int started = 1;  // the team size that exists: the runtime keeps it for this thread's later regions
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr && !job_->done; });
      Job &job = *job_;
      lock.unlock();
      if (job.threads > started) started = std::max(started, tvsplit_start_worker_threads(job.threads));
      omp_set_num_threads(std::min(job.threads, started));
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

  std::mutex turn_;   // one call at a time
  std::mutex mutex_;  // job_ and each job's done
  std::condition_variable wake_, finished_;
  Job *job_ = nullptr;
};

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
  // A forked child has the parent's record of the team thread, not the thread (and maybe a lock it held).
  if (tvsplit_in_forked_child()) return RunAlone(work);
  TeamThread *const team = TeamThread::Get();
  if (team == nullptr) return RunAlone(work);
  const int processors = omp_get_num_procs();
  team->Run(work, threads <= 0 ? processors : std::min(threads, processors));
}

}  // namespace tvsplit_core
