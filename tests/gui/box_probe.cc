// Shows message boxes as the agent does, for process tests that answer them
// through a pipe. Arguments: "e", "i" or "c" per box, shown one after the
// other; or "concurrent N" for N error boxes from N tasks at once. Prints
// "yes" or "no" for every question.
#include <string>
#include <thread>
#include <vector>

#include "gui/msgbox.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "concurrent") {
    std::vector<std::thread> tasks;
    int n = std::stoi(args[1]);
    for (int i = 0; i < n; ++i) {
      tasks.emplace_back([i] {
        std::string id = std::to_string(i);
        gui::ShowErrMsgBox("task " + id, "box " + id + " line one\nbox " + id + " line two");
      });
    }
    for (auto& t : tasks) t.join();
    return 0;
  }
  int i = 0;
  for (const auto& a : args) {
    std::string text = "text " + std::to_string(i++) + "\n（日本語）";
    if (a == "e") gui::ShowErrMsgBox(gui::kCaption, text);
    if (a == "i") gui::ShowInfoMsgBox(gui::kCaption, text);
    if (a == "c") platform::WriteStdout(gui::ShowConfirmBox(gui::kCaption, text) ? "yes\n" : "no\n");
  }
  return 0;
}
