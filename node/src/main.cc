// narvo-node: the headless daemon of the narvo peer-to-peer backup system.
#include <string>
#include <vector>

#include "node/src/entry.h"
#include "node/src/panic.h"
#include "node/src/runtime.h"
#include "node/src/startup.h"

int main(int argc, char** argv) {
  using namespace narvo::node;
  prepare_process();

  auto runtime = Runtime::build();
  if (!runtime) panic("Failed building the Runtime: " + runtime.error());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const MainOutcome outcome = (*runtime)->block_on(async_main(**runtime, std::move(args)));
  // Pending tasks are dropped and the workers joined before the result is reported.
  (*runtime)->shutdown();
  return finish(outcome);
}
