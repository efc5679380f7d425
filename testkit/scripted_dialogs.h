// Dialogs answered from a script, with a record of what was shown.
#pragma once

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "manager/base/dialogs.h"

namespace zuno::test {

// Tests fill the queues before the code under test runs, and each dialog takes the front entry of
// its own queue. A queue that has run out acts as a cancelled dialog, so an unexpected question
// neither blocks nor throws.
class ScriptedDialogs final : public Dialogs {
 public:
  void Message(std::string_view text) override { messages.emplace_back(text); }
  void ErrorMessage(std::string_view text, std::string_view detail) override {
    messages.emplace_back(text);
    details.emplace_back(detail);
  }
  bool AskOkCancel(std::string_view text, std::string_view caption) override {
    // Recorded before the answer is looked up, so a question without a scripted answer still shows
    // in the list, as "caption: text".
    questions.emplace_back(std::string(caption) + ": " + std::string(text));
    if (answers.empty()) return false;
    const bool ok = answers.front();
    answers.pop_front();
    return ok;
  }
  std::optional<std::string> OpenFile() override { return Next(openFiles); }
  std::optional<std::string> SaveFile() override { return Next(saveFiles); }
  std::string InputBox(std::string_view caption, std::string_view prompt, std::string_view initial,
                       size_t maxLength) override {
    inputs.push_back(std::string(caption) + "|" + std::string(prompt) + "|" + std::string(initial));
    // The limit is only recorded; a longer scripted text is returned uncut.
    inputLimits.push_back(maxLength);
    // The throw comes after the recording and before a text is taken, so the failed call is
    // visible and the `typed` queue keeps its entries.
    if (throwOnInput) throw std::runtime_error("scripted failure");
    // A cancelled box, an empty queue and an empty text all come back as "".
    return Next(typed).value_or("");
  }

  // Holds the main texts of error boxes too. `details` grows only with error boxes, so the indexes
  // of the two lists part after the first plain message.
  std::vector<std::string> messages;
  std::vector<std::string> details;  // secondary texts of error boxes
  std::vector<std::string> questions;
  std::vector<std::string> inputs;
  std::vector<size_t> inputLimits;
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> openFiles;
  std::deque<std::optional<std::string>> saveFiles;
  std::deque<std::optional<std::string>> typed;
  bool throwOnInput = false;  // InputBox fails, as any step of a job may

 private:
  static std::optional<std::string> Next(std::deque<std::optional<std::string>>& queue) {
    // An exhausted queue gives the same nullopt as an entry scripted as nullopt.
    if (queue.empty()) return std::nullopt;
    auto v = queue.front();
    queue.pop_front();
    return v;
  }
};

}  // namespace zuno::test
