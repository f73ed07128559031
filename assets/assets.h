// The set-up pages, their style sheet, script and logo, built into the
// executable: nothing is read from disk at run time. Paths are the tree's
// own ("assets/html/init.html"); folders are not listed.
#pragma once

#include <span>
#include <string_view>

namespace kelvora::assets {

struct File {
  std::string_view path;
  std::string_view data;
};

// Every file of the tree, in path order.
std::span<const File> Embedded();

}  // namespace kelvora::assets
