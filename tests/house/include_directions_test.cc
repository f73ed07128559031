// The packages depend on each other in one direction only. Every
// `#include "..."` of the program's own sources is read, and an edge that the
// table below does not allow fails the test, so the layers stay as they are:
// base and platform know nothing of the domain, log nothing of conf, conf
// nothing of the workers, and nothing depends on main.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"base", {}},
      {"platform", {"base"}},
      {"gui", {"base", "platform"}},
      {"log", {"base", "platform", "gui"}},
      {"crypto", {"base", "platform", "log"}},
      {"http", {"base", "platform", "log", "crypto"}},
      {"conf", {"base", "platform", "log", "crypto", "http"}},
      {"thread", {"base", "platform", "log", "crypto", "http", "conf", "gui"}},
      {"assets", {}},
      {"web", {"base", "platform", "log", "crypto", "http", "conf", "assets"}},
      {"main", {"base", "platform", "log", "crypto", "http", "conf", "gui", "thread", "assets", "web"}},
  };
  return table;
}

// The table names the product's folders, all of them: the list CMake and
// the format check read.
TEST(House, TheTableIsTheProductsFolderList) {
  std::ifstream in(fs::path(KELVORA_SOURCE_DIR) / "cmake" / "product-folders.txt");
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') listed.insert(line);
  }
  std::set<std::string> table;
  for (const auto& [pkg, deps] : allowed()) table.insert(pkg);
  EXPECT_EQ(listed, table);
}

// Generated headers every package may read.
const std::set<std::string> kGenerated = {"build_settings.h"};

// Every line of every source file of a package: f(path from the root,
// line number, line).
template <class F>
void forEachSourceLine(const std::string& pkg, F&& f) {
  const fs::path root = KELVORA_SOURCE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root / pkg)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc" && ext != ".inc") continue;
    const std::string path = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) f(path, n, line);
  }
}

TEST(House, IncludesFollowThePackageDirections) {
  const fs::path root = KELVORA_SOURCE_DIR;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::size_t edges = 0;
  for (const auto& [pkg, deps] : allowed()) {
    ASSERT_TRUE(fs::is_directory(root / pkg)) << pkg;
    forEachSourceLine(pkg, [&](const std::string& path, int n, const std::string& line) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) return;
      const std::string target = m[1];
      if (kGenerated.contains(target)) return;
      const std::string to = target.substr(0, target.find('/'));
      const std::string where = path + ":" + std::to_string(n);
      ++edges;
      if (to == pkg) return;
      EXPECT_TRUE(allowed().contains(to)) << where << " includes \"" << target << "\", outside every package";
      EXPECT_TRUE(deps.contains(to)) << where << ": " << pkg << " may not depend on " << to;
    });
  }
  EXPECT_GT(edges, 100u);  // the sources were found and read
}

// Code for one operating system lives in platform/ only: no other package
// asks which system it is built for.
TEST(House, OnlyThePlatformKnowsTheSystem) {
  for (const auto& [pkg, deps] : allowed()) {
    if (pkg == "platform") continue;
    forEachSourceLine(pkg, [&](const std::string& path, int n, const std::string& line) {
      EXPECT_EQ(line.find("_WIN32"), std::string::npos) << path << ":" << n << ": " << line;
    });
  }
}

// The table itself has no cycle: each package only lists packages that
// come before it.
TEST(House, DirectionsHaveNoCycle) {
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<bool(const std::string&)> acyclic = [&](const std::string& p) {
    if (state[p] == 1) return false;
    if (state[p] == 2) return true;
    state[p] = 1;
    for (const auto& d : allowed().at(p)) {
      if (!acyclic(d)) return false;
    }
    state[p] = 2;
    return true;
  };
  for (const auto& [p, deps] : allowed()) EXPECT_TRUE(acyclic(p)) << p;
}

// The real include graph has no cycle, whatever the table allows: neither
// file by file (a header that comes back to itself through others) nor unit
// by unit, where a unit is a header with its implementations (x.h, x.cc and
// the platforms' posix/x.cc, linux/x.cc and windows/x.cc): x.cc including y.h while y.h
// or y.cc includes x.h is a circle too.
TEST(House, TheIncludeGraphHasNoCycle) {
  const fs::path root = KELVORA_SOURCE_DIR;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::map<std::string, std::set<std::string>> edges;  // file -> the program's files it includes
  for (const auto& [pkg, deps] : allowed()) {
    forEachSourceLine(pkg, [&](const std::string& from, int, const std::string& line) {
      std::smatch m;
      if (std::regex_search(line, m, include) && fs::exists(root / m[1].str())) edges[from].insert(m[1]);
    });
  }
  ASSERT_GT(edges.size(), 100u);
  auto unitOf = [](std::string f) {
    f = f.substr(0, f.rfind('.'));
    for (const char* os : {"/posix/", "/windows/", "/linux/"}) {
      if (auto at = f.find(os); at != std::string::npos) f.erase(at, std::string(os).size() - 1);
    }
    return f;
  };
  std::map<std::string, std::set<std::string>> units;
  for (const auto& [from, tos] : edges) {
    for (const auto& to : tos) {
      if (unitOf(from) != unitOf(to)) units[unitOf(from)].insert(unitOf(to));
    }
  }
  for (const auto& [unit, _] : units) edges.try_emplace("unit:" + unit);
  for (const auto& [unit, tos] : units) {
    for (const auto& to : tos) edges["unit:" + unit].insert("unit:" + to);
  }
  std::map<std::string, int> state;  // 1 on the current path, 2 done
  std::vector<std::string> path;
  std::function<bool(const std::string&)> acyclic = [&](const std::string& f) {
    if (state[f] == 1) {
      path.push_back(f);
      return false;
    }
    if (state[f] == 2) return true;
    state[f] = 1;
    path.push_back(f);
    for (const auto& to : edges[f]) {
      if (!acyclic(to)) return false;
    }
    path.pop_back();
    state[f] = 2;
    return true;
  };
  for (const auto& [file, to] : edges) {
    std::string cycle;
    if (!acyclic(file)) {
      for (const auto& p : path) cycle += p + " -> ";
    }
    ASSERT_TRUE(cycle.empty()) << "an include cycle: " << cycle;
  }
}

}  // namespace
