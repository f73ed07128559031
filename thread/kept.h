// Answers a worker keeps because their response files could not be written
// (a full disk): the service does not send an answer again, so none may be
// lost, not even at a stop.
//
// A worker registers its kept answer while it holds one and writes it only
// through WriteKept. A stop spools every registered answer into a folder
// (SpoolKeptAnswers), after which no worker writes its kept answer any more;
// the next start writes the spooled answers out before the workers begin
// (WriteSpooledAnswers). Any task may call these.
#pragma once

#include <functional>
#include <string>

#include "thread/request.h"

namespace kelvora::thread {

// Registers `kept` under the worker's title for the registration's life.
class KeptRegistration {
 public:
  KeptRegistration(const std::string& title, const KeptAnswer* kept);
  ~KeptRegistration();
  KeptRegistration(const KeptRegistration&) = delete;
  KeptRegistration& operator=(const KeptRegistration&) = delete;

 private:
  const KeptAnswer* kept_;
};

// Runs `write` (a try to write a kept answer's contents) unless the kept
// answers have been spooled; false when they have.
bool WriteKept(const std::function<void()>& write);

// One try, through WriteKept, to write the files `kept` still owes with the
// worker's rules: what stays owed stays in `kept`, and `seqNo` counts on by
// the numbers taken. False when the kept answers have been spooled.
bool WriteKeptAnswer(const conf::Thread& t, KeptAnswer& kept, std::int64_t& seqNo);

// Writes every registered kept answer into `folder` (made when missing), one
// file each; gives how many. From then on WriteKept writes nothing.
int SpoolKeptAnswers(const std::string& folder);

// Writes out the answers spooled in `folder` with the response rules of
// their worker; a spool file goes once all of its contents are written, and
// one whose worker is no longer configured stays. Logs what it did.
void WriteSpooledAnswers(const std::string& folder);

}  // namespace kelvora::thread
