#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "main/startup.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A stop from outside still writes every pending log record to the file.
  kelvora::platform::HandleStopRequests([] { kelvora::log::FlushForExit(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kelvora::shell::Main(args);
  // Pruning tasks may still be running: end without tearing down shared
  // state under them, once the log file has every record.
  kelvora::log::Flush();
  std::_Exit(status);
}
