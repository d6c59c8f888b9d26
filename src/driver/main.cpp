// tvsplit: splits a PNG image into a TV-L1 cartoon and a texture.
#include <unistd.h>

#include <cstdlib>

#include "tool.h"

int main(int argc, char **argv) {
  // The OpenMP runtime's idle threads spin between parallel regions unless told otherwise. The tool's regions
  // are few and long, and the solver's own barrier already spins briefly before it sleeps, so spinning buys
  // little on a quiet machine; on a busy one the spinning threads take processors from the threads with work,
  // the run's own included. The runtime reads its policy when it is loaded, hence the new start; a policy the
  // user set is kept, and where the start fails (no /proc) the run goes on with the runtime's default.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr &&
      setenv("OMP_WAIT_POLICY", "passive", 0) == 0)
    execv("/proc/self/exe", argv);
  return tvsplit::RunTool(argc, argv);
}
