// A cable connection at the level of frames, for tests that send what the cable client
// never would (a message of a later version, a second IN, a flood) and look at what the
// emulator does with it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable/cable_protocol.h"

namespace zuno::test {

class RawCable {
 public:
  // Connects; with `greetVersion` not 0 it sends the greeting offering that version, whose
  // reply is then the first frame Next gives.
  explicit RawCable(const std::string& socketPath, uint16_t greetVersion = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An emulator that never answers fails the test instead of hanging it.
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (greetVersion == 0) return;
    cable::BodyWriter hello;
    hello.Bytes({reinterpret_cast<const uint8_t*>(cable::kHelloMagic), sizeof cable::kHelloMagic})
        .U16(greetVersion);
    SendFrame(cable::kHello, hello.body());
  }
  ~RawCable() { ::close(fd_); }
  RawCable(const RawCable&) = delete;
  RawCable& operator=(const RawCable&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool SendFrame(uint8_t type, const std::vector<uint8_t>& body) {
    return Send(cable::EncodeFrame(type, body));
  }
  // The next frame; nullopt once the emulator closed the connection, or after five
  // seconds of silence (errno is then EAGAIN).
  std::optional<cable::Frame> Next() {
    uint8_t buffer[4096];
    for (;;) {
      bool broken = false;
      if (auto f = reader_.Next(&broken)) return f;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.Feed({buffer, static_cast<size_t>(n)});
    }
  }
  std::optional<cable::Frame> Exchange(uint8_t type, const std::vector<uint8_t>& body) {
    if (!SendFrame(type, body)) return std::nullopt;
    return Next();
  }
  // Sends `frame` again and again until `limit` bytes went out or the emulator stops
  // taking them for half a second. Gives the bytes sent.
  size_t Flood(const std::vector<uint8_t>& frame, size_t limit) {
    std::vector<uint8_t> burst;
    while (burst.size() < 256 * 1024) burst.insert(burst.end(), frame.begin(), frame.end());
    size_t sent = 0;
    size_t at = 0;  // where in the burst the stream goes on: a partial send must not cut a frame
    auto stalledSince = std::chrono::steady_clock::now();
    while (sent < limit) {
      const ssize_t n =
          ::send(fd_, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % burst.size();
        stalledSince = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (std::chrono::steady_clock::now() - stalledSince > std::chrono::milliseconds(500)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sent;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  cable::FrameReader reader_;
};

}  // namespace zuno::test
