#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::platform {
namespace {

// Long Windows paths take the form that is not held to 260 characters; that
// form takes every character literally, so it is made only from a clean
// absolute path.
TEST(WindowsLongPath, DriveShareRelativeAndPrefixed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\oqs\\req\\a.xml", "\\\\?\\C:\\oqs\\req\\a.xml"},
      {"d:/oqs//req/./b.xml", "\\\\?\\d:\\oqs\\req\\b.xml"},     // separators made "\"
      {"C:\\oqs\\..\\..\\res\\a.xml", "\\\\?\\C:\\res\\a.xml"},  // never above the root
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\req\\a.xml", "\\\\?\\UNC\\server\\share\\req\\a.xml"},
      {"//server/share/req/../res", "\\\\?\\UNC\\server\\share\\res"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\server", "\\\\server"},                                // no share: as it was
      {"\\\\?\\C:\\already\\there", "\\\\?\\C:\\already\\there"},  // already in the form
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},  // a device path
      {"req\\a.xml", "req\\a.xml"},                // relative: as it was
      {"C:relative\\a.xml", "C:relative\\a.xml"},  // drive-relative
      {"\\rooted\\a.xml", "\\rooted\\a.xml"},      // no drive
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsLongPath(c.in), c.out) << c.in;
  // A path past 260 characters keeps every element.
  std::string longPath = "C:\\" + std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\" + std::string(60, 'c');
  EXPECT_EQ(WindowsLongPath(longPath), "\\\\?\\" + longPath);
}

}  // namespace
}  // namespace kelvora::platform
