// Keeps the sequences that talk to the adapter (connect, update, settings read and save,
// IR learning and playback) and the ones that change the IR table from overlapping: while
// one pumps the window's events, another cannot start. Disconnect and Cancel are no
// sequences and always work.
#pragma once

namespace zuno {

class SequenceGuard {
 public:
  // True when no sequence runs; the caller's sequence then runs until End().
  bool TryBegin() {
    if (running_) return false;
    running_ = true;
    return true;
  }
  void End() { running_ = false; }
  bool running() const { return running_; }

 private:
  bool running_ = false;
};

// Ends the sequence when it goes out of scope, on every path.
class SequenceScope {
 public:
  explicit SequenceScope(SequenceGuard& guard) : guard_(guard), owned_(guard.TryBegin()) {}
  ~SequenceScope() {
    if (owned_) guard_.End();
  }
  SequenceScope(const SequenceScope&) = delete;
  SequenceScope& operator=(const SequenceScope&) = delete;
  // False when another sequence was running: the handler must not go on.
  explicit operator bool() const { return owned_; }

 private:
  SequenceGuard& guard_;
  bool owned_;
};

}  // namespace zuno
