// The modal questions and boxes the program shows. The window shows real dialogs; tests
// answer them from a script.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuno {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal box with the text and an OK button.
  virtual void Message(std::string_view text) = 0;
  // The same for an error, with `detail` (a file's full path) as secondary text where the
  // dialogs can show one.
  virtual void ErrorMessage(std::string_view text, std::string_view detail) {
    (void)detail;
    Message(text);
  }
  // A modal question with OK and Cancel; true for OK.
  virtual bool AskOkCancel(std::string_view text, std::string_view caption) = 0;
  // The file the user picked, or nothing when the dialog was cancelled.
  virtual std::optional<std::string> OpenFile() = 0;
  virtual std::optional<std::string> SaveFile() = 0;
  // The text typed into an input box that takes at most `maxLength` characters; a
  // cancelled box gives the empty text.
  virtual std::string InputBox(std::string_view caption, std::string_view prompt,
                               std::string_view initial, size_t maxLength) = 0;
};

}  // namespace zuno
