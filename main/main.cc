#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "main/startup.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// A stop from outside lets the file writes under way finish (no temporary
// file is left in a shared folder) and writes every pending log record.
void stopForExit() {
  // No exchange starts from now on; one under way has a moment to bring
  // its answer (one that comes later is spooled on its own).
  (void)kelvora::shell::BeginStopForExit(std::chrono::seconds(2));
  kelvora::shell::SpoolForStop();  // answers not yet written are kept for the next start
  kelvora::shell::StopStatus();
  kelvora::platform::FinishFileWritesForExit(std::chrono::seconds(2));
  kelvora::shell::RemoveStatusIcon();  // no agent runs: no state to show
  kelvora::log::FlushForExit();
}

}  // namespace

int main(int argc, char** argv) {
  kelvora::platform::HandleStopRequests(stopForExit);
  const std::vector<std::string> args = kelvora::platform::CommandLineArguments(argc, argv);
  // The settings page saved new settings: the running agent takes them in.
  kelvora::platform::HandleRestartRequests([] { kelvora::shell::RequestNewSettings(); });
  int status = kelvora::shell::Main(args);
  // Pruning tasks may still be running: end without tearing down shared
  // state under them, once the log file has every record.
  kelvora::log::Flush();
  std::_Exit(status);
}
