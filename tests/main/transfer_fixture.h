// The fixture of the end-to-end transfer tests: the built agent in a
// temporary folder with its request, response and backup folders, a
// container of the test clinic's certificate, and the local HTTPS service.
#pragma once

#include <gtest/gtest.h>

#include "conf/client_builder.h"
#include "crypto/container.h"
#include "tests/support/test_support.h"
#include "tools/service/service.h"

namespace kelvora::testing {

using testsvc::Route;
using testsvc::Service;

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvora::testing::SetEnv("SSL_CERT_FILE", SharedPKI().caPem);  // the agent's trusted roots
    agent_ = InstallAgent(dir_.path());
    for (const char* d : {"req", "res", "req_bak", "res_bak"}) fs::create_directory(dir_ / d);
  }
  // The clinic's container beside the agent, from a PKCS#12 file.
  void writeContainer(const std::string& p12, std::int64_t clinic) {
    crypto::Init(clinic);
    WriteText(dir_ / "kelvora-tools.dat", crypto::Encrypt(ReadText(p12)));
  }
  void writeConfig(std::int64_t clinic, const std::string& threads, const std::string& global = "") {
    WriteText(dir_ / "kelvora-tools.json",
              R"({"init": true, "log": {"level": "debug", "filename": "${exec_folder}/agent.log"},
                  "thread_global": {"clinic_id": )" +
                  std::to_string(clinic) + global +
                  R"(, "request": {"part_folder": "${exec_folder}/req", "dat_file": "${exec_folder}/kelvora-tools.dat"},
                                   "response": {"part_folder": "${exec_folder}/res"}},
                  "threads": [)" +
                  threads + "]}");
  }
  std::string log() { return fs::exists(dir_ / "agent.log") ? ReadText(dir_ / "agent.log") : ""; }
  // Drops files that are no request into `req` (renamed in, one a second)
  // until the record of one says the upload worker's watch has begun: the
  // start moves away what it finds, and a folder missing before the watch
  // ends the worker quietly.
  bool waitForWatch() {
    for (int i = 0; i < 30; ++i) {
      const std::string name = "probe" + std::to_string(i) + ".txt";
      WriteText(dir_ / name, "");
      fs::rename(dir_ / name, dir_ / "req" / name);
      if (WaitFor([&] { return log().find("fileinfo=false") != std::string::npos; }, 1)) return true;
    }
    return false;
  }
  std::size_t count(const std::string& sub) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / sub), fs::directory_iterator()));
  }
  static std::string pollThread(const std::string& url, const std::string& extra = "") {
    return R"({"title": "poll", "url": ")" + url + R"(", "interval_sec": 1, )" + extra + R"(
              "request": {"type": "GET_FILE"},
              "response": {"type": "json_array", "headers": ["X-Names"], "folder": "${part_resfolder}",
                           "folder_bak": "${exec_folder}/res_bak",
                           "file": {"prefix": "RESM", "infixs": ["_", "${X-Names}", "_", "${seq_no}"], "ext": ".xml"}}})";
  }
  static std::string uploadThread(const std::string& url, std::int64_t retry = 10) {
    return R"({"title": "upload", "url": ")" + url + R"(",
              "request": {"type": "POST_FILE", "query_params": {"file_name": ""},
                          "file": {"folder": "${part_reqfolder}", "folder_bak": "${exec_folder}/req_bak",
                                   "retry": )" +
           std::to_string(retry) + R"(,
                                   "infos": [{"error_level": "info", "content_type": "application/xml", "ext": ".xml"}]}},
              "response": {"type": "single", "folder": "${part_resfolder}",
                           "file": {"prefix": "ANSM", "infixs": ["_", "${seq_no}"], "ext": ".xml"}}})";
  }
  // Starts `svc` with an echoing POST /up route, and writes the clinic's
  // container and a configuration with one upload worker against it.
  void setUpEchoUpload(Service& svc) {
    ASSERT_GT(svc.Start(), 0);
    Route echo;
    echo.echo = true;
    svc.Set("POST", "/up", echo);
    writeContainer(SharedPKI().clientP12, 10002);
    writeConfig(10002, uploadThread(svc.BaseURL() + "/up"));
  }
  Service tlsService(const std::string& serverDir = "") {
    const auto& pki = SharedPKI();
    std::string d = serverDir.empty() ? pki.dir : serverDir;
    return Service({true, d + "/server.pem", d + "/server.key", pki.caPem, 2});
  }
  TempDir dir_;
  std::string agent_;
};

}  // namespace kelvora::testing
