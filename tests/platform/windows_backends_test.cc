// The Windows backends as the system sees them: the user32 calls of a box
// (recorded, no desktop shown), the browser's command line, the console's
// encodings, the refusal of installers without a trusted signature, and the
// notification area's icon (its shell calls recorded, its window real).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/console.h"
#include "platform/dir.h"
#include "platform/fault.h"
#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/path.h"
#include "platform/tray_icon.h"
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
  ShowMessageBox(BoxKind::Info,
                 "a\xff"
                 "b",
                 std::string("x\0y", 3));
  EXPECT_EQ(rec_.caption,
            L"a\xfffd"
            L"b");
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
  auto unsigned_ = VerifyCodeSignature(Narrow(std::wstring(self, n)), "", {});
  ASSERT_TRUE(unsigned_);
  // Signed with osslsigncode by a publisher no root of the system vouches
  // for (tools/mingw/run-tests.sh).
  const std::string foreign = kelvora::testing::SharedPKI().dir + "/codesign/signed.exe";
  ASSERT_TRUE(std::filesystem::exists(foreign)) << foreign;
  ASSERT_TRUE(VerifyCodeSignature(foreign, "", {}));
}

// The signer comparison itself, in a signed copy of this program
// (tools/mingw/run-tests.sh signs it and copies of the agent, and makes the
// home CA, its twin and the foreign publisher trusted roots). The system
// checks the chain; the key usage and the issuer's key are checked here,
// since Wine checks neither.
TEST(WindowsSignature, TheRunningProgramsSignerDecides) {
  const std::string dir = kelvora::testing::SharedPKI().dir + "/codesign/";
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  if (VerifyCodeSignature(Narrow(std::wstring(self, n)), "", {})) {
    // This copy is unsigned: run the signed one for this test.
    const std::string copy = dir + "platform_tests-signed.exe";
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    auto r =
        kelvora::testing::RunProcess({copy, "--gtest_filter=WindowsSignature.TheRunningProgramsSignerDecides"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  using P = SignatureProblem;
  struct Case {
    std::string file;
    P problem;
    std::string says;  // in the error
  } cases[] = {
      {"home-signed.exe", P::None, ""},
      {"renewed-signed.exe", P::None, ""},  // a new key from the same CA
      {"serverauth-signed.exe", P::NotForCode, "not allowed to sign code"},
      {"twin-signed.exe", P::OtherPublisher, "not the signer of this program"},
      // The same names with other keys under a root nobody trusts: the
      // chain, not the names, decides.
      {"lookalike-signed.exe", P::Untrusted, "chain is not trusted"},
      {"signed.exe", P::OtherPublisher, "not the signer of this program"},
  };
  for (const auto& c : cases) {
    auto check = VerifyCodeSignature(dir + c.file, "", {});
    EXPECT_EQ(check.problem, c.problem) << c.file << ": " << check.err.Message();
    EXPECT_NE(check.err.Message().find(c.says), std::string::npos) << c.file << ": " << check.err.Message();
  }
  auto unsigned_ = VerifyCodeSignature(kelvora::testing::AgentBinary(), "", {});
  EXPECT_EQ(unsigned_.problem, P::Missing) << unsigned_.err.Message();
}

// A file being written is hidden under its temporary name, and no other
// program may read it meanwhile; the finished file is an ordinary one.
// Folders and files past 260 characters go through the file layer whole:
// made, written, listed, read, moved and removed.
TEST(WindowsFiles, PathsPastTheOldLimit) {
  TempDir dir;
  std::string folder = dir.str();
  while (folder.size() < 300) folder = JoinPath(folder, std::string(60, 'd'));
  ASSERT_FALSE(MakeDirs(folder));
  const std::string file = JoinPath(folder, "answer.xml");
  ASSERT_GT(file.size(), 300u);
  ASSERT_FALSE(WriteFile(file, "<long/>", 0666, Existing::Keep));
  auto entries = ListDir(folder);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "answer.xml");
  auto read = ReadFinishedFile(file, nullptr);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "<long/>");
  const std::string moved = JoinPath(folder, "moved.xml");
  EXPECT_FALSE(os::Move(file, moved, Existing::Replace));
  auto st = StatPathNoFollow(moved);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists && st->isRegular);
  EXPECT_FALSE(Remove(moved));
}

TEST(WindowsFiles, TemporaryFilesAreHiddenAndClosedToOthersWhileWritten) {
  TempDir dir;
  const std::string target = (dir.path() / "answer.xml").string();
  int checked = 0;
  kelvora::testing::ScopedFileFault fault([&](FileOp op, const std::string&) {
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
  fault.Clear();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(checked, 1);
  const DWORD attrs = GetFileAttributesW(std::filesystem::u8path(target).wstring().c_str());
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadText(target), "<a/>");
}

// The icon's shell calls as the taskbar would get them, from the icon's own
// window task.
struct TrayRecording {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> notes;       // (message, data)
  std::vector<std::pair<std::wstring, std::wstring>> starts;  // (program, command line)
  std::vector<DWORD> startFlags;
  std::vector<std::string> order;  // "delete", "endSession"
  bool accept = true;

  // Waits (bounded) until `n` shell calls were made.
  bool waitNotes(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return notes.size() >= n; });
  }
  std::pair<DWORD, NOTIFYICONDATAW> note(std::size_t i) {
    std::lock_guard lock(mu);
    return notes.at(i);
  }
};
TrayRecording* g_tray = nullptr;

BOOL WINAPI recNotify(DWORD message, NOTIFYICONDATAW* data) {
  std::lock_guard lock(g_tray->mu);
  g_tray->notes.emplace_back(message, *data);
  if (message == NIM_DELETE) g_tray->order.push_back("delete");
  g_tray->cv.notify_all();
  return g_tray->accept ? TRUE : FALSE;
}
bool recStart(const std::wstring& program, std::wstring commandLine, DWORD flags) {
  std::lock_guard lock(g_tray->mu);
  g_tray->starts.emplace_back(program, commandLine);
  g_tray->startFlags.push_back(flags);
  return true;
}
void recEndSession() {
  std::lock_guard lock(g_tray->mu);
  g_tray->order.push_back("endSession");
}
const windows::TrayCalls kTrayRecording{recNotify, recStart, recEndSession};

class WindowsTray : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tray = &rec_;
    windows::SetTrayCallsForTesting(&kTrayRecording);
  }
  void TearDown() override {
    RemoveTrayIcon();
    windows::SetTrayCallsForTesting(nullptr);
    g_tray = nullptr;
  }
  // Shows the icon; the window is real, on the icon's own task.
  HWND show(const TrayPlaces& places, const std::string& tip) {
    ShowTrayIcon(places, TrayLevel::Green, tip);
    HWND window = windows::TrayWindowForTesting();
    EXPECT_NE(window, nullptr) << "no window could be made: error " << GetLastError();
    return window;
  }
  TrayRecording rec_;
};

TEST_F(WindowsTray, AddedChangedByStateAndRemoved) {
  const std::string green = "ケルボラ: 正常に動作しています";
  HWND window = show({"C:\\kt\\kelvora-tools.exe", "C:\\kt\\kelvora-tools.log", "C:\\kt"}, green);
  if (!window) return;
  ASSERT_TRUE(rec_.waitNotes(2));
  auto [add, added] = rec_.note(0);
  EXPECT_EQ(add, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.hWnd, window);
  EXPECT_EQ(added.uID, windows::kTrayIconId);
  EXPECT_EQ(added.uCallbackMessage, windows::kTrayCallbackMessage);
  EXPECT_EQ(added.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP), static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(std::wstring(added.szTip), Widen(green));
  EXPECT_NE(added.hIcon, nullptr);
  auto [version, versioned] = rec_.note(1);
  EXPECT_EQ(version, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(versioned.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));

  // Each change: the icon of its colour and the new tip; a balloon only when
  // the state turns red, once per turn.
  struct Step {
    TrayLevel level;
    std::string tip;
    bool balloon;
  };
  const std::vector<Step> steps = {
      {TrayLevel::Yellow, "ケルボラ: 注意 - poll が失敗しています（再試行中）", false},
      {TrayLevel::Red, "ケルボラ: 異常 - 未送信の要求 1 件", true},
      {TrayLevel::Red, "ケルボラ: 異常 - 未送信の要求 2 件", false},
      {TrayLevel::Green, green, false},
      {TrayLevel::Red, "ケルボラ: 異常 - 未送信の要求 1 件", true},
  };
  std::vector<HICON> icons = {added.hIcon};
  std::size_t n = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tip);
    UpdateTrayIcon(step.level, step.tip);
    ASSERT_TRUE(rec_.waitNotes(++n));
    auto [message, data] = rec_.note(n - 1);
    EXPECT_EQ(message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(std::wstring(data.szTip), Widen(step.tip));
    EXPECT_EQ((data.uFlags & NIF_INFO) != 0, step.balloon);
    if (step.balloon) {
      EXPECT_EQ(std::wstring(data.szInfo), Widen(step.tip));
      EXPECT_EQ(data.dwInfoFlags & 0x3, static_cast<DWORD>(NIIF_ERROR));
    }
    icons.push_back(data.hIcon);
  }
  EXPECT_NE(icons[0], icons[1]);  // green, yellow
  EXPECT_NE(icons[1], icons[2]);  // yellow, red
  EXPECT_EQ(icons[2], icons[3]);
  EXPECT_EQ(icons[0], icons[4]);

  // A tip longer than the taskbar takes is cut, never inside a character.
  std::string longTip = "ケルボラ: 異常 - ";
  while (Widen(longTip).size() < 126) longTip += "あ";
  longTip += "𠀋𠀋𠀋";  // each two UTF-16 units
  UpdateTrayIcon(TrayLevel::Red, longTip);
  ASSERT_TRUE(rec_.waitNotes(++n));
  std::wstring cut = rec_.note(n - 1).second.szTip;
  EXPECT_LE(cut.size(), 127u);
  EXPECT_EQ(Widen(longTip).substr(0, cut.size()), cut);
  EXPECT_FALSE(cut.back() >= 0xD800 && cut.back() <= 0xDBFF) << "half a character at the end";

  // Explorer restarted: the icon is added again, as it is now.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(rec_.waitNotes(n + 1));
  auto [again, readded] = rec_.note(n);
  EXPECT_EQ(again, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(std::wstring(readded.szTip), cut);
  EXPECT_EQ(readded.hIcon, icons[2]);

  RemoveTrayIcon();
  {
    std::lock_guard lock(rec_.mu);
    ASSERT_FALSE(rec_.notes.empty());
    EXPECT_EQ(rec_.notes.back().first, static_cast<DWORD>(NIM_DELETE));
    EXPECT_EQ(rec_.notes.back().second.uID, windows::kTrayIconId);
  }
  EXPECT_EQ(windows::TrayWindowForTesting(), nullptr);
  const std::size_t after = rec_.notes.size();
  UpdateTrayIcon(TrayLevel::Green, green);  // nothing shows any more
  EXPECT_EQ(rec_.notes.size(), after);
}

TEST_F(WindowsTray, TheMenusCommandsStartTheirPrograms) {
  HWND window = show({"C:\\kt tools\\kelvora-tools.exe", "C:\\kt logs\\kelvora-tools.log", "C:\\kt tools"}, "x");
  if (!window) return;
  wchar_t sys[MAX_PATH], win[MAX_PATH];
  const std::wstring system(sys, GetSystemDirectoryW(sys, MAX_PATH));
  const std::wstring windowsDir(win, GetWindowsDirectoryW(win, MAX_PATH));
  for (UINT id :
       {windows::kTrayShowStatus, windows::kTrayOpenLog, windows::kTrayOpenFolder, windows::kTraySupportBundle}) {
    SendMessageW(window, WM_COMMAND, id, 0);
  }
  std::lock_guard lock(rec_.mu);
  ASSERT_EQ(rec_.starts.size(), 4u);
  // The support bundle: `check -bundle` onto the Desktop, in a console of
  // its own that says where it went.
  EXPECT_EQ(rec_.starts[3].first, L"C:\\kt tools\\kelvora-tools.exe");
  const std::wstring bundle = rec_.starts[3].second;
  EXPECT_EQ(bundle.rfind(L"\"C:\\kt tools\\kelvora-tools.exe\" check -bundle \"", 0), 0u) << Narrow(bundle);
  EXPECT_NE(bundle.find(L"\\kelvora-tools-support-"), std::wstring::npos) << Narrow(bundle);
  EXPECT_TRUE(bundle.ends_with(L".zip\"")) << Narrow(bundle);
  EXPECT_EQ(rec_.startFlags[3], static_cast<DWORD>(CREATE_NEW_CONSOLE));
  // The program's `check` in a console of its own; Notepad and Explorer by
  // their full paths.
  EXPECT_EQ(rec_.starts[0].first, L"C:\\kt tools\\kelvora-tools.exe");
  EXPECT_EQ(rec_.starts[0].second, L"\"C:\\kt tools\\kelvora-tools.exe\" check");
  EXPECT_EQ(rec_.startFlags[0], static_cast<DWORD>(CREATE_NEW_CONSOLE));
  EXPECT_EQ(rec_.starts[1].first, system + L"\\notepad.exe");
  EXPECT_EQ(rec_.starts[1].second, L"notepad.exe \"C:\\kt logs\\kelvora-tools.log\"");
  EXPECT_EQ(rec_.starts[2].first, windowsDir + L"\\explorer.exe");
  EXPECT_EQ(rec_.starts[2].second, L"explorer.exe \"C:\\kt tools\"");
}

TEST_F(WindowsTray, WithoutALogFileTheLogItemDoesNothing) {
  HWND window = show({"C:\\kt\\kelvora-tools.exe", "", "C:\\"}, "x");
  if (!window) return;
  SendMessageW(window, WM_COMMAND, windows::kTrayOpenLog, 0);
  SendMessageW(window, WM_COMMAND, windows::kTrayOpenFolder, 0);
  std::lock_guard lock(rec_.mu);
  ASSERT_EQ(rec_.starts.size(), 1u);
  EXPECT_EQ(rec_.starts[0].second, L"explorer.exe \"C:\\.\"");  // a final backslash would escape the quote
}

TEST_F(WindowsTray, TheEndOfTheSessionTakesTheIconAwayThenRunsTheStop) {
  HWND window = show({"C:\\kt\\kelvora-tools.exe", "", "C:\\kt"}, "x");
  if (!window) return;
  ASSERT_TRUE(rec_.waitNotes(1));
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.order, (std::vector<std::string>{"delete", "endSession"}));
}

// 終了 asks first: No leaves all as it was; Yes takes the icon away and
// runs the stop a console close runs.
TEST_F(WindowsTray, ExitAsksThenRunsTheStop) {
  HWND window = show({"C:\\kt\\kelvora-tools.exe", "", "C:\\kt"}, "x");
  if (!window) return;
  ASSERT_TRUE(rec_.waitNotes(1));
  Recording box;
  g_rec = &box;
  windows::SetBoxCallsForTesting(&kRecording);
  box.answer = IDNO;
  SendMessageW(window, WM_COMMAND, windows::kTrayExit, 0);
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_TRUE(rec_.order.empty());
  }
  EXPECT_EQ(box.text, L"ケルボラを終了しますか？ 終了すると要求ファイルは送信されません。");
  EXPECT_EQ(box.type & MB_YESNO, static_cast<UINT>(MB_YESNO));
  box.answer = IDYES;
  SendMessageW(window, WM_COMMAND, windows::kTrayExit, 0);
  windows::SetBoxCallsForTesting(nullptr);
  g_rec = nullptr;
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.order, (std::vector<std::string>{"delete", "endSession"}));
}

TEST_F(WindowsTray, NoTaskbarYetThenTheIconComesWithIt) {
  // A start at logon, before Explorer's taskbar is there.
  rec_.accept = false;
  HWND window = show({"C:\\kt\\kelvora-tools.exe", "", "C:\\kt"}, "first");
  if (!window) return;
  ASSERT_TRUE(rec_.waitNotes(1));
  UpdateTrayIcon(TrayLevel::Yellow, "second");
  ASSERT_TRUE(rec_.waitNotes(2));
  EXPECT_EQ(rec_.note(1).first, static_cast<DWORD>(NIM_ADD));  // still trying to add, not to modify
  {
    std::lock_guard lock(rec_.mu);
    rec_.accept = true;
  }
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(rec_.waitNotes(3));
  auto [message, data] = rec_.note(2);
  EXPECT_EQ(message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(std::wstring(data.szTip), L"second");
}

}  // namespace
}  // namespace kelvora::platform
