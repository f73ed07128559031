#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "main/startup.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A stop from outside lets the file writes under way finish (no temporary
  // file is left in a shared folder) and writes every pending log record.
  kelvora::platform::HandleStopRequests([] {
    kelvora::shell::SpoolForStop();  // answers not yet written are kept for the next start
    kelvora::shell::StopStatus();
    kelvora::platform::FinishFileWritesForExit(std::chrono::seconds(2));
    kelvora::shell::RemoveStatus();  // no agent runs: no state to show
    kelvora::log::FlushForExit();
  });
  const std::vector<std::string> args = kelvora::platform::CommandLineArguments(argc, argv);
  int status = kelvora::shell::Main(args);
  // Pruning tasks may still be running: end without tearing down shared
  // state under them, once the log file has every record.
  kelvora::log::Flush();
  std::_Exit(status);
}
