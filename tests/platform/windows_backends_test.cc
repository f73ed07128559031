// The Windows backends as the system sees them: the user32 calls of a box
// (recorded, no desktop shown), the browser's command line, the console's
// encodings and the refusal of installers without a trusted signature.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <filesystem>

#include "platform/code_signature.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/console.h"
#include "platform/message_box.h"
#include "platform/windows/seams.h"
#include "tests/support/test_support.h"

namespace kelvora::platform {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;

// What the recording calls saw, in order.
struct Recording {
  std::vector<std::string> calls;
  std::wstring ownerClass, ownerTitle, text, caption;
  bool textNull = false, captionNull = false;
  DWORD ownerExStyle = 0;
  HWND insertAfter = nullptr;
  UINT posFlags = 0, type = 0;
  HWND boxOwner = nullptr, destroyed = nullptr;
  int answer = 0;
};
Recording* g_rec = nullptr;
const HWND kOwner = reinterpret_cast<HWND>(static_cast<std::intptr_t>(0x4242));

HWND WINAPI recCreate(DWORD exStyle, LPCWSTR cls, LPCWSTR title, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                      LPVOID) {
  g_rec->calls.push_back("CreateWindowExW");
  g_rec->ownerExStyle = exStyle;
  g_rec->ownerClass = cls ? cls : L"";
  g_rec->ownerTitle = title ? title : L"";
  return kOwner;
}
BOOL WINAPI recPos(HWND, HWND after, int, int, int, int, UINT flags) {
  g_rec->calls.push_back("SetWindowPos");
  g_rec->insertAfter = after;
  g_rec->posFlags = flags;
  return TRUE;
}
int WINAPI recBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  g_rec->calls.push_back("MessageBoxW");
  g_rec->boxOwner = owner;
  g_rec->textNull = text == nullptr;
  g_rec->captionNull = caption == nullptr;
  g_rec->text = text ? text : L"";
  g_rec->caption = caption ? caption : L"";
  g_rec->type = type;
  return g_rec->answer;
}
BOOL WINAPI recDestroy(HWND w) {
  g_rec->calls.push_back("DestroyWindow");
  g_rec->destroyed = w;
  return TRUE;
}
const windows::BoxCalls kRecording{recBox, recCreate, recPos, recDestroy};

class WindowsBox : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    windows::SetBoxCallsForTesting(&kRecording);
  }
  void TearDown() override {
    windows::SetBoxCallsForTesting(nullptr);
    g_rec = nullptr;
  }
  Recording rec_;
};

TEST_F(WindowsBox, StylesAnswersAndTheTopmostOwner) {
  struct Case {
    BoxKind kind;
    int answer;  // what the user pressed
    UINT wantType;
    bool wantResult;
  } cases[] = {
      {BoxKind::Error, 1 /* IDOK */, MB_OK | MB_ICONERROR, false},
      {BoxKind::Info, 1, MB_OK | MB_ICONINFORMATION, false},
      {BoxKind::Confirm, IDYES, MB_YESNO | MB_ICONWARNING, true},
      {BoxKind::Confirm, IDNO, MB_YESNO | MB_ICONWARNING, false},
      {BoxKind::Confirm, 0 /* the box failed */, MB_YESNO | MB_ICONWARNING, false},
      {BoxKind::Error, IDYES, MB_OK | MB_ICONERROR, false},  // only a question answers yes
  };
  for (const auto& c : cases) {
    rec_ = Recording{};
    rec_.answer = c.answer;
    EXPECT_EQ(ShowMessageBox(c.kind, "ケルボラ", "本文"), c.wantResult) << c.answer;
    EXPECT_EQ(rec_.calls,
              (std::vector<std::string>{"CreateWindowExW", "SetWindowPos", "MessageBoxW", "DestroyWindow"}));
    EXPECT_EQ(rec_.type, c.wantType);
    EXPECT_EQ(rec_.ownerClass, L"STATIC");
    EXPECT_EQ(rec_.ownerExStyle & WS_EX_TOPMOST, static_cast<DWORD>(WS_EX_TOPMOST));
    EXPECT_EQ(rec_.ownerTitle, L"ケルボラ");
    EXPECT_EQ(rec_.insertAfter, HWND_TOPMOST);
    EXPECT_EQ(rec_.posFlags, static_cast<UINT>(SWP_NOSIZE | SWP_NOMOVE));
    EXPECT_EQ(rec_.boxOwner, kOwner);
    EXPECT_EQ(rec_.destroyed, kOwner);
    EXPECT_EQ(rec_.caption, L"ケルボラ");
    EXPECT_EQ(rec_.text, L"本文");
  }
}

TEST_F(WindowsBox, TextsAsUtf16) {
  // Bytes that are not UTF-8 show as U+FFFD; a text holding NUL is passed
  // as a null pointer (the system shows an empty box text).
  ShowMessageBox(BoxKind::Info, "a\xff" "b", std::string("x\0y", 3));
  EXPECT_EQ(rec_.caption, L"a\xfffd" L"b");
  EXPECT_FALSE(rec_.captionNull);
  EXPECT_TRUE(rec_.textNull);
  ShowMessageBox(BoxKind::Info, "", "");
  EXPECT_FALSE(rec_.textNull);
  EXPECT_EQ(rec_.text, L"");
}

TEST(WindowsBrowser, StartCommandEscapesAmpersands) {
  struct Case {
    std::string url;
    std::wstring want;
  } cases[] = {
      {"http://localhost:12380/html/init.html", L"cmd /C start http://localhost:12380/html/init.html"},
      {"http://localhost:12380/x?a=1&b=2&&c", L"cmd /C start http://localhost:12380/x?a=1^&b=2^&^&c"},
      {"http://localhost:12380/診療所", L"cmd /C start http://localhost:12380/診療所"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::BrowserCommandLine(c.url), c.want) << c.url;
  // Started by its full path in the system folder, never found by a search
  // that begins in the program's own folder.
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(windows::CommandInterpreter(), std::wstring(sys, n) + L"\\cmd.exe");
}

// Standard output redirected to a file (or pipe) receives the UTF-8 bytes.
TEST(WindowsConsole, RedirectedOutputIsUtf8) {
  TempDir dir;
  const std::wstring path = (dir / "out").wstring();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  const std::string text = "受付 é\n";
  WriteStdout(text);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(file);
  EXPECT_EQ(ReadText(dir / "out"), text);
}

// A console receives the text as UTF-16 characters, whatever its code page.
TEST(WindowsConsole, ConsoleShowsUnicode) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine makes no console to read back for a process without a terminal");
  HANDLE savedOut = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  if (!AllocConsole()) GTEST_SKIP() << "no console can be made here: error " << GetLastError();
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(con, INVALID_HANDLE_VALUE);
  SetConsoleOutputCP(437);  // a code page without these characters
  SetStdHandle(STD_OUTPUT_HANDLE, con);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(con, &info);
  WriteStdout("受付 é");
  std::wstring shown(5, L'\0');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(con, shown.data(), 5, info.dwCursorPosition, &read);
  SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
  CloseHandle(con);
  FreeConsole();
  EXPECT_EQ(shown.substr(0, read), L"受付 é");
}

// An installer is started only with a signature the system trusts, made
// by the signer of the running program.
TEST(WindowsSignature, RefusesUnsignedAndForeignSigned) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  Error unsigned_ = VerifyCodeSignature(Narrow(std::wstring(self, n)), "", "");
  ASSERT_TRUE(unsigned_);
  // Signed with osslsigncode by a publisher no root of the system vouches
  // for (tools/mingw/run-tests.sh).
  const std::string foreign = kelvora::testing::SharedPKI().dir + "/codesign/signed.exe";
  ASSERT_TRUE(std::filesystem::exists(foreign)) << foreign;
  Error e = VerifyCodeSignature(foreign, "", "");
  ASSERT_TRUE(e);
}

// The signer comparison itself, in a signed copy of this program
// (tools/mingw/run-tests.sh signs it and the agent by a "home" publisher,
// and makes the home and the foreign publishers trusted roots): the same
// publisher's program passes, a look-alike of it (same names, a root nobody
// trusts) is refused for its chain, a foreign publisher's for its signer,
// an unsigned one for having no signature.
TEST(WindowsSignature, TheRunningProgramsSignerDecides) {
  const std::string dir = kelvora::testing::SharedPKI().dir + "/codesign/";
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  if (VerifyCodeSignature(Narrow(std::wstring(self, n)), "", "")) {
    // This copy is unsigned: run the signed one for this test.
    const std::string copy = dir + "platform_tests-signed.exe";
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    auto r = kelvora::testing::RunProcess({copy, "--gtest_filter=WindowsSignature.TheRunningProgramsSignerDecides"},
                                          dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  EXPECT_FALSE(VerifyCodeSignature(dir + "home-signed.exe", "", "")) << "same publisher";
  // The same names with other keys under a root nobody trusts: the chain,
  // not the names, decides.
  Error lookalike = VerifyCodeSignature(dir + "lookalike-signed.exe", "", "");
  ASSERT_TRUE(lookalike) << "a look-alike chain was taken for the publisher";
  EXPECT_NE(lookalike.Message().find("chain is not trusted"), std::string::npos) << lookalike.Message();
  Error foreign = VerifyCodeSignature(dir + "signed.exe", "", "");
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign.Message().find("not the signer of this program"), std::string::npos) << foreign.Message();
  Error unsigned_ = VerifyCodeSignature(kelvora::testing::AgentBinary(), "", "");
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_.Message().find("not the signer of this program"), std::string::npos) << unsigned_.Message();
}

// A file being written is hidden under its temporary name, and no other
// program may read it meanwhile; the finished file is an ordinary one.
TEST(WindowsFiles, TemporaryFilesAreHiddenAndClosedToOthersWhileWritten) {
  TempDir dir;
  const std::string target = (dir.path() / "answer.xml").string();
  int checked = 0;
  SetFileFaultForTesting([&](FileOp op, const std::string&) {
    if (op != FileOp::Write) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::wstring tmp = e.path().wstring();
      if (!e.path().filename().string().ends_with(".tmp")) continue;
      ++checked;
      const DWORD attrs = GetFileAttributesW(tmp.c_str());
      EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
      EXPECT_TRUE(attrs & FILE_ATTRIBUTE_HIDDEN) << e.path();
      HANDLE other = CreateFileW(tmp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "another program could open " << e.path();
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    return 0;
  });
  Error err = WriteFile(target, "<a/>", 0666);
  SetFileFaultForTesting({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(checked, 1);
  const DWORD attrs = GetFileAttributesW(std::filesystem::path(target).wstring().c_str());
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadText(target), "<a/>");
}

}  // namespace
}  // namespace kelvora::platform
