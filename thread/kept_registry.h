// The registry of the answers the workers keep (thread/kept.h): an answer
// is registered from before it arrives, and every write of a kept answer's
// files and every spool of them happens under the registry's one lock, so a
// stop spools what is left after a write, never an answer half written and
// half spooled. The response writer (response.cc) takes the lock through
// WriteKept; kept.cc spools under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"

namespace kelvora::thread {

// A content of an answer whose response file is still owed, and the name it
// was given when its write failed: a later write uses that name again (so the
// file and its backup copy, written at the first attempt, share it, and a
// retry takes no new sequence number). No name (a spooled answer): a new one.
struct OwedFile {
  std::size_t index = 0;
  std::string path, pathBak;
  std::int64_t seqNo = 0;
  bool backupOwed = false;  // its backup copy could not be written either

  static OwedFile Unnamed(std::size_t index) {
    OwedFile o;
    o.index = index;
    return o;
  }
};

// An answer whose response files could not all be written, kept by its
// worker until they are (the service does not send it again).
struct KeptAnswer {
  http::Answer answer;
  std::vector<OwedFile> contents;  // the ones still to be written
  std::string request;             // the request file it answers (an upload), for the records of the next start
  std::string spool;  // the spool file it was read from (the start's write-out), which a stop brings up to date
};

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

// Empties `kept` (registered) under the lock: its answer's memory goes.
void ReleaseKeptAnswer(KeptAnswer& kept);

// The registry itself, for kept.cc: the registered answers and their
// workers' titles, whether a stop has spooled them, and where.
struct KeptRegistry {
  std::mutex mu;
  std::map<const KeptAnswer*, std::string> kept;  // the answer, its worker's title
  bool spooled = false;
  std::string folder;  // the spool's, once spooled
};
KeptRegistry& keptRegistry();

}  // namespace kelvora::thread
