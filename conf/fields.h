// One table of fields per configuration record, in file order: the JSON
// key, the name in log records and how the field is treated. The reader, the
// writer and the log value forms all walk these tables, so a field is never
// in one and missing from another.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>

#include "conf/config.h"

namespace kelvora::conf {

enum FieldFlags : unsigned {
  kOmitWhenEmpty = 1,  // the writer leaves an empty text out
  kSecret = 2,         // never in a log record, nor in the support bundle
  kNotInFile = 4,      // built at load time; neither read nor written
  kPath = 8,           // a file or folder: checked as a path at load
  kPlaceholders = 16,  // "${part_reqfolder}", "${part_resfolder}" and "${exec_folder}" replaced at load
};

struct Field {
  const char* key;      // JSON key; null when kNotInFile
  const char* logName;  // name in log records; null when the record is never logged
  unsigned flags;
};

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, FileInfo>
void mapFields(R& r, F&& f) {
  f(Field{"error_level", "ErrorLevel", 0}, r.ErrorLevel);
  f(Field{"content_type", "ContentType", 0}, r.ContentType);
  f(Field{"prefix", "Prefix", 0}, r.Prefix);
  f(Field{"ext", "Ext", 0}, r.Ext);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Thread::RequestFile>
void mapFields(R& r, F&& f) {
  f(Field{"folder", "Folder", kPath | kPlaceholders}, r.Folder);
  f(Field{"folder_bak", "FolderBak", kPath | kPlaceholders}, r.FolderBak);
  f(Field{"max_filecount", "MaxFileCount", 0}, r.MaxFileCount);
  f(Field{"retry", "Retry", 0}, r.Retry);
  f(Field{"infos", "Infos", 0}, r.Infos);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Thread::RequestT>
void mapFields(R& r, F&& f) {
  f(Field{"type", "Type", 0}, r.Type);
  f(Field{"dat_file", "P12File", kPath}, r.P12File);  // a thread's own keeps its placeholders
  f(Field{"dat_password", "P12Password", kSecret}, r.P12Password);
  f(Field{nullptr, "HttpClient", kNotInFile}, r.HttpClient);
  f(Field{"timeout_sec", "TimeoutSec", 0}, r.TimeoutSec);
  f(Field{"query_params", "QueryParams", 0}, r.QueryParams);
  f(Field{"file", "File", 0}, r.File);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Thread::ResponseFile>
void mapFields(R& r, F&& f) {
  f(Field{"prefix", "Prefix", 0}, r.Prefix);
  f(Field{"infixs", "Infixs", 0}, r.Infixs);
  f(Field{"suffix", "Suffix", 0}, r.Suffix);
  f(Field{"ext", "Ext", 0}, r.Ext);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Thread::ResponseT>
void mapFields(R& r, F&& f) {
  f(Field{"type", "Type", 0}, r.Type);
  f(Field{"headers", "Headers", 0}, r.Headers);
  f(Field{"folder", "Folder", kPath | kPlaceholders}, r.Folder);
  f(Field{"folder_bak", "FolderBak", kPath | kPlaceholders}, r.FolderBak);
  f(Field{"max_filecount", "MaxFileCount", 0}, r.MaxFileCount);
  f(Field{"dupl_check", "DuplCheck", 0}, r.DuplCheck);
  f(Field{"file", "File", 0}, r.File);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Thread>
void mapFields(R& r, F&& f) {
  f(Field{"title", "Title", 0}, r.Title);
  f(Field{"clinic_id", "ClinicID", 0}, r.ClinicID);
  f(Field{"url", "URL", 0}, r.URL);
  f(Field{"interval_sec", "IntervalSec", 0}, r.IntervalSec);
  f(Field{"exit_on_error", "ExitOnError", 0}, r.ExitOnError);
  f(Field{"ignore_tlscert", "IgnoreTlsCert", 0}, r.IgnoreTlsCert);
  f(Field{"request", "Request", 0}, r.Request);
  f(Field{"response", "Response", 0}, r.Response);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Config::LogT>
void mapFields(R& r, F&& f) {
  f(Field{"level", nullptr, 0}, r.Level);
  f(Field{"filename", nullptr, kPath | kPlaceholders}, r.Filename);
  f(Field{"max_size", nullptr, 0}, r.MaxSize);
  f(Field{"max_backups", nullptr, 0}, r.MaxBackups);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Config::GlobalRequest>
void mapFields(R& r, F&& f) {
  f(Field{"part_folder", nullptr, 0}, r.PartFolder);
  f(Field{"move_file", nullptr, 0}, r.MoveFile);
  f(Field{"dat_file", nullptr, kPath | kPlaceholders}, r.P12File);
  f(Field{"dat_password", nullptr, kSecret}, r.P12Password);
  f(Field{"timeout_sec", nullptr, 0}, r.TimeoutSec);
  f(Field{"max_filecount", nullptr, 0}, r.MaxFileCount);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Config::GlobalResponse>
void mapFields(R& r, F&& f) {
  f(Field{"part_folder", nullptr, 0}, r.PartFolder);
  f(Field{"move_file", nullptr, 0}, r.MoveFile);
  f(Field{"max_filecount", nullptr, 0}, r.MaxFileCount);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Config::ThreadGlobalT>
void mapFields(R& r, F&& f) {
  f(Field{"clinic_id", nullptr, 0}, r.ClinicID);
  f(Field{"interval_sec", nullptr, 0}, r.IntervalSec);
  f(Field{"exit_on_error", nullptr, 0}, r.ExitOnError);
  f(Field{"ignore_tlscert", nullptr, 0}, r.IgnoreTlsCert);
  f(Field{"part_url", nullptr, 0}, r.PartURL);
  f(Field{"request", nullptr, 0}, r.Request);
  f(Field{"response", nullptr, 0}, r.Response);
}
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, Config>
void mapFields(R& r, F&& f) {
  f(Field{"init", nullptr, 0}, r.Init);
  f(Field{"download_url", nullptr, kOmitWhenEmpty}, r.DownloadURL);
  f(Field{"log", nullptr, 0}, r.Log);
  f(Field{"thread_global", nullptr, 0}, r.ThreadGlobal);
  f(Field{"threads", nullptr, 0}, r.Threads);
}

template <class T>
concept Mapped = requires(T& r) { mapFields(r, [](const Field&, auto&) {}); };

// Every path field (kPath) of a record and of the records inside it (not
// the threads' list), in table order, with its key path ("log.filename"):
// f(keyPath, flags, value).
template <class R, class F>
  requires Mapped<R>
void ForEachPath(R& r, const std::string& prefix, F&& f) {
  mapFields(r, [&](const Field& field, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!field.key) return;
    if constexpr (std::is_same_v<M, std::string>) {
      if (field.flags & kPath) f(prefix + field.key, field.flags, member);
    } else if constexpr (Mapped<M>) {
      ForEachPath(member, prefix + field.key + ".", f);
    }
  });
}

// Log value forms of the records that have log names: their fields in table
// order, secrets left out.
template <class R, class F>
  requires requires(const R& r) { mapFields(r, [](const Field&, const auto&) {}); } &&
           (std::same_as<R, FileInfo> || std::same_as<R, Thread::RequestFile> || std::same_as<R, Thread::RequestT> ||
            std::same_as<R, Thread::ResponseFile> || std::same_as<R, Thread::ResponseT> || std::same_as<R, Thread>)
void VisitFields(const R& r, F&& f) {
  mapFields(r, [&](const Field& m, const auto& v) {
    if (m.logName && !(m.flags & kSecret)) f(m.logName, v);
  });
}

}  // namespace kelvora::conf
