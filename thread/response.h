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

namespace kelvora::thread {

using HeaderValues = std::map<std::string, std::vector<std::string>>;

// Writes the answer's files; gives the sequence number reached and an error:
// the first response file that could not be written, else the outcome of the
// last write made (or of reading/decoding the body, with 0). Every file is
// whole under its name (written aside and moved there) and never replaces
// a file: while a name is taken in the response or backup folder the
// sequence number counts on to the next free name.
//
// A content of an answer whose response file is still owed, and the name it
// was given when its write failed: a later write uses that name again (so the
// file and its backup copy, written at the first attempt, share it, and a
// retry takes no new sequence number). No name (a spooled answer): a new one.
struct KeptAnswer;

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

// `unwritten`, when given, receives the contents whose response file could
// not be written (a full disk, say; not a name the rules or the system
// refuse, which can never be written), so that the
// caller can keep the answer and write them later; `only`, when given,
// writes just those contents of the answer, each under the name it was
// given, its backup copy only when that is owed too.
//
// `live`, when given, is an answer registered as kept (kept.h) whose body is
// `answer`: `unwritten` and `only` are then not used. Its contents list is
// what it still owes at every moment: all of the answer's contents when the
// list is empty at the call (a fresh answer), else the ones it lists; each
// leaves the list once written, or stays under the names it was given, in
// one step under the kept answers' lock. Once the kept answers have been
// spooled (a stop), nothing more is written and the error is stoppingError().
std::pair<std::int64_t, Error> ResFiles(const conf::Thread& t, const http::Answer& answer, std::int64_t seqNo,
                                        std::vector<OwedFile>* unwritten = nullptr,
                                        const std::vector<OwedFile>* only = nullptr, KeptAnswer* live = nullptr);

// "the agent is stopping; what is not yet written is spooled" (ErrorKind::Stopping).
Error stoppingError();

struct ResFileName {
  std::string path;     // response folder joined with the name
  std::string pathBak;  // backup folder joined with the name, or empty
  Error err;            // a header item was refused as file-name text
};
ResFileName makeResFileName(std::size_t index, const conf::Thread& t, std::int64_t seqNo,
                            const HeaderValues& vals);

// One template part. `fromHeader` tells whether the text came from a header.
std::string makeValue(std::size_t index, const std::string& part, std::int64_t seqNo, const HeaderValues& vals,
                      bool* fromHeader = nullptr);

// True when the content is a duplicate to be skipped (see file comment).
bool CheckAndAddDuplFile(const conf::Thread& t, std::string_view content, const std::string& path);
// Records the name a content was finally written under.
void RecordDuplFile(const conf::Thread& t, std::string_view content, const std::string& path);

// The contents an answer body stands for under the thread's response type:
// the body itself, or the texts of a JSON array (decoded from Base64 for
// "json_array_base64"). Text that is not valid Unicode becomes U+FFFD.
Result<std::vector<std::string>> decodeContents(const conf::Thread& t, const std::string& body);

// Decodes standard Base64 with padding; line breaks are ignored.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace kelvora::thread
