// Answers a worker keeps because their response files could not be written
// (a full disk): the service does not send an answer again, so none may be
// lost, not even at a stop.
//
// A worker registers the place of its answer before it asks the service, so
// that an answer is kept from the moment it arrives; its files are written
// one at a time through WriteKept, each step taking a content off the list of
// what is still owed (ResFiles with the answer live). A stop spools every
// registered answer that still owes contents into a folder
// (SpoolKeptAnswers, once per stop), after which no worker writes its answer
// any more; the next start (or the next workers, after new settings) writes
// the spooled answers out before the workers begin (WriteSpooledAnswers).
// Any task may call these.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "conf/config.h"
#include "thread/kept_registry.h"

namespace kelvora::thread {

// One try to write the files `kept` (registered) still owes with the
// worker's rules: what stays owed stays in `kept`, and `seqNo` counts on by
// the numbers taken. False when the kept answers have been spooled.
bool WriteKeptAnswer(const conf::Thread& t, KeptAnswer& kept, std::int64_t& seqNo);

// Writes every registered kept answer into `folder` (made when missing), one
// file each; gives how many. From then on WriteKept writes nothing.
int SpoolKeptAnswers(const std::string& folder);

// Writes out the answers spooled in `folder` with the response rules of
// their worker, each content taken off its spool file as it is written (a
// stop meanwhile leaves there exactly what is not written yet); a spool file
// goes once all of its contents are written, and one whose worker is no
// longer configured stays. Names a spool file gives are taken only inside
// the worker's response and backup folders. Logs what it did.
void WriteSpooledAnswers(const std::string& folder);

// An answer that arrived after the stop's spool (its exchange outlived the
// stop's wait): spooled on its own beside the others, with all of its
// contents. False when no spool has been made, or the file could not be
// written (said in a record).
bool SpoolLateAnswer(const std::string& title, const KeptAnswer& kept);

// Kept answers are written again after a spool: new settings are in use,
// and the spooled answers are written out by the next workers' start.
void ResumeKeptWrites();

// The request files whose answers wait in `folder`'s spool files: they were
// sent (the file there is still the one that was sent: its size and
// modification time), and the start writes their answers.
std::set<std::string> SpooledRequests(const std::string& folder);

}  // namespace kelvora::thread
