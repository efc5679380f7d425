#include "cable/cable_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zuno::cable {
namespace {

// How long a reply may take beyond the wait the request itself asks the emulator for.
constexpr int kReplyGraceMs = 3000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CableClient::~CableClient() {
  Close();
}

void CableClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  receiveTimeoutSeconds_ = -1;
  reader_ = FrameReader();
}

bool CableClient::SendAll(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("cannot write to the emulator: ") + std::strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool CableClient::EnsureConnected() {
  if (fd_ >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    error_ = "emulator socket path is too long: " + socketPath_;
    return false;
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = "cannot reach the adapter emulator at " + socketPath_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  BodyWriter hello;
  hello.Bytes({reinterpret_cast<const uint8_t*>(kHelloMagic), sizeof kHelloMagic})
      .U16(kProtocolVersion);
  const auto reply = Call(kHello, hello.body(), 0);
  if (!reply) return false;
  BodyReader r(reply->body);
  const uint16_t version = r.U16();
  if (!r.ok() || version != kProtocolVersion) {
    error_ = "the adapter emulator speaks another cable version";
    Close();
    return false;
  }
  return true;
}

std::optional<Frame> CableClient::Call(uint8_t type, std::span<const uint8_t> body, int waitMs) {
  const bool wasConnected = fd_ >= 0;
  if (!wasConnected && type != kHello && !EnsureConnected()) return std::nullopt;
  const std::vector<uint8_t> request = EncodeFrame(type, body);
  if (!SendAll(request)) {
    Close();
    // A connection to an emulator that has since restarted refuses the request before it
    // arrives (EPIPE), so it is safe to send it once more on a new connection.
    if (!wasConnected || type == kHello || !EnsureConnected() || !SendAll(request)) {
      Close();
      return std::nullopt;
    }
  }
  const int64_t deadline = NowMs() + waitMs + kReplyGraceMs;
  uint8_t buffer[16384];
  for (;;) {
    bool broken = false;
    if (auto frame = reader_.Next(&broken)) {
      if (frame->type != (type | kReplyFlag)) {
        error_ = "unexpected reply from the adapter emulator";
        Close();
        return std::nullopt;
      }
      return frame;
    }
    if (broken) {
      error_ = "broken frame from the adapter emulator";
      Close();
      return std::nullopt;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !SetReceiveTimeout(left)) {
      error_ = "the adapter emulator did not answer";
      Close();
      return std::nullopt;
    }
    // A blocking receive with a timeout: one system call per wait instead of poll + recv.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error_ = "the adapter emulator closed the connection";
      Close();
      return std::nullopt;
    }
    reader_.Feed({buffer, static_cast<size_t>(n)});
  }
}

bool CableClient::SetReceiveTimeout(int64_t ms) {
  // Rounded up to whole seconds: the deadline above is what ends a wait, so the socket's
  // own timeout only has to come after it, and it then seldom needs changing.
  const int64_t seconds = (ms + 999) / 1000;
  if (seconds == receiveTimeoutSeconds_) return true;
  const timeval tv{static_cast<time_t>(seconds), 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  receiveTimeoutSeconds_ = seconds;
  return true;
}

std::optional<std::vector<HidDevice>> CableClient::HidList() {
  const auto reply = Call(kHidList, {}, 0);
  if (!reply) return std::nullopt;
  BodyReader r(reply->body);
  const uint32_t count = r.U32();
  std::vector<HidDevice> devices;
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    HidDevice d;
    d.id = r.U32();
    d.vendorId = r.U16();
    d.productId = r.U16();
    d.writable = r.U8() != 0;
    const auto path = r.Bytes(r.U16());
    d.path.assign(path.begin(), path.end());
    devices.push_back(std::move(d));
  }
  if (!r.ok()) return std::nullopt;
  return devices;
}

HidWriteStatus CableClient::HidWrite(uint32_t id, std::span<const uint8_t> report) {
  BodyWriter w;
  w.U32(id).Bytes(report);
  const auto reply = Call(kHidWrite, w.body(), 0);
  if (!reply || reply->body.size() != 1) return kHidNoDevice;
  return static_cast<HidWriteStatus>(reply->body[0]);
}

bool CableClient::UsbOpen(uint16_t vendorId, uint16_t productId) {
  BodyWriter w;
  w.U16(vendorId).U16(productId);
  const auto reply = Call(kUsbOpen, w.body(), 0);
  return reply && reply->body.size() == 1 && reply->body[0] == 1;
}

bool CableClient::UsbClose() {
  const auto reply = Call(kUsbClose, {}, 0);
  return reply && reply->body.size() == 1 && reply->body[0] == 1;
}

bool CableClient::BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes, uint32_t timeoutMs) {
  BodyWriter w;
  w.U8(endpoint).U32(timeoutMs).Bytes(bytes);
  const auto reply =
      Call(kBulkOut, w.body(), static_cast<int>(std::min<uint32_t>(timeoutMs, 86400000)));
  return reply && reply->body.size() == 1 && reply->body[0] == 1;
}

std::optional<std::vector<uint8_t>> CableClient::BulkIn(uint8_t endpoint, uint32_t capacity,
                                                        uint32_t timeoutMs) {
  BodyWriter w;
  w.U8(endpoint).U32(capacity).U32(timeoutMs);
  const auto reply =
      Call(kBulkIn, w.body(), static_cast<int>(std::min<uint32_t>(timeoutMs, 86400000)));
  if (!reply) return std::nullopt;
  BodyReader r(reply->body);
  if (r.U8() != 1) return std::nullopt;
  const auto data = r.Rest();
  if (!r.ok() || data.size() > capacity) return std::nullopt;
  return std::vector<uint8_t>(data.begin(), data.end());
}

std::optional<std::string> CableClient::Control(const std::string& command) {
  BodyWriter w;
  w.Text(command);
  const auto reply = Call(kControl, w.body(), 0);
  if (!reply) return std::nullopt;
  return std::string(reply->body.begin(), reply->body.end());
}

}  // namespace zuno::cable
