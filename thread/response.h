// Response files: an accepted service answer becomes zero or more files in
// the thread's response folder (and its backup folder), named from the
// thread's template.
//
// The answer's body is one file, or for the types "json_array" and
// "json_array_base64" a JSON array of strings, one file per element. Names
// are built from template parts: literal text, "${seq_no}", "${cur_date}",
// "${cur_datetime}", or "${<X- header>}" for the item at the file's index of
// that header's comma-separated value. A header item that would lead outside
// the folders (a separator, a colon, "." or "..") is refused like a failed
// write. An optional duplicate check skips content already written and still
// present in the backup folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "http/client.h"
#include "thread/kept_registry.h"

namespace kelvora::thread {

using HeaderValues = std::map<std::string, std::vector<std::string>>;

// Which of an answer's contents a write takes.
struct ResScope {
  // Every content, under new names.
  static ResScope All() { return {}; }
  // Just these contents, each under the name it was given, its backup copy
  // only when that is owed too (a kept answer written again).
  static ResScope Owed(const std::vector<OwedFile>& owed) { return {&owed, nullptr, nullptr}; }
  // An answer registered as kept (kept.h) whose body is the answer written.
  // Its contents list is what it still owes at every moment: all of the
  // answer's contents when the list is empty at the call (a fresh answer),
  // else the ones it lists; each leaves the list once written, or stays
  // under the names it was given, in one step under the kept answers' lock.
  // Once the kept answers have been spooled (a stop), nothing more is
  // written and the error is stoppingError().
  // `late`, when given, is set when the answer arrived after the stop
  // spooled the kept answers: its list then holds all of its contents, for
  // the caller to spool on its own (SpoolLateAnswer, kept.h).
  static ResScope Live(KeptAnswer& kept, bool* late = nullptr) { return {nullptr, &kept, late}; }

  const std::vector<OwedFile>* owed = nullptr;
  KeptAnswer* live = nullptr;
  bool* late = nullptr;
};

struct ResWritten {
  std::int64_t seqNo = 0;  // the sequence number reached
  // The first response file that could not be written, else the outcome of
  // the last write made (or of reading or decoding the body, with 0).
  Error err;
  // All and Owed: the contents whose response file could not be written (a
  // full disk, say; not a name the rules or the system refuse, which can
  // never be written), so that the caller can keep the answer and write
  // them later. Live: empty (the kept answer's list says).
  std::vector<OwedFile> unwritten;
};

// Writes the answer's files. Every file is whole under its name (written
// aside and moved there) and never replaces a file: while a name is taken in
// the response or backup folder the sequence number counts on to the next
// free name.
ResWritten ResFiles(const conf::Thread& t, const http::Answer& answer, std::int64_t seqNo,
                    const ResScope& scope = ResScope::All());

// "the agent is stopping; what is not yet written is spooled" (ErrorKind::Stopping).
Error stoppingError();

struct ResFileName {
  std::string path;     // response folder joined with the name
  std::string pathBak;  // backup folder joined with the name, or empty
  Error err;            // a header item was refused as file-name text
};
ResFileName makeResFileName(std::size_t index, const conf::Thread& t, std::int64_t seqNo, const HeaderValues& vals);

// One template part. `fromHeader` tells whether the text came from a header.
std::string makeValue(std::size_t index, const std::string& part, std::int64_t seqNo, const HeaderValues& vals,
                      bool* fromHeader = nullptr);

// True when the content is a duplicate to be skipped (see file comment).
bool CheckAndAddDuplFile(const conf::Thread& t, std::string_view content, const std::string& path);
// Records the name a content was finally written under.
void RecordDuplFile(const conf::Thread& t, std::string_view content, const std::string& path);

}  // namespace kelvora::thread
