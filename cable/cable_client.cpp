/*
 * Talks to the adapter emulator over a Unix stream socket, in frames of a type and a body. A
 * request method packs its body and hands it to Call, which connects and greets if needed, sends,
 * and waits in AwaitReply for the matching reply. Beside that, one bulk IN may stay posted; its
 * end can arrive while another reply is awaited, so posted_ keeps it until AwaitPostedIn or
 * CancelPostedIn collects it. A broken stream closes the connection, and the next request opens a
 * new one. Plug events are read by NextPlugEvent after Watch.
 */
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

// Kept in version_ to tell an unusable answer from a closed connection: only the latter is worth a
// second greeting with the first version.
constexpr uint16_t kNoCommonVersion = 0xFFFF;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A device list (the answer to a listing and to a watch): a count, then the devices.
std::optional<std::vector<UsbDeviceInfo>> ReadDeviceList(std::span<const uint8_t> body) {
  BodyReader r(body);
  const uint32_t count = r.U32();
  std::vector<UsbDeviceInfo> devices;
  // The count comes off the wire, so the loop also ends at the first read past the body: a count
  // of 1000 over two devices stops at the third, and the whole list is refused.
  for (uint32_t i = 0; i < count && r.ok(); ++i) devices.push_back(ReadDeviceInfo(r));
  if (!r.ok()) return std::nullopt;
  return devices;
}

}  // namespace

CableClient::~CableClient() {
  Close();
}

// A posted IN is marked ended and not cleared, so AwaitPostedIn can still report it; its body byte
// 0 is not the 1 that announces a packet.
void CableClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A posted IN ends with the connection that carried it.
  if (posted_ && !posted_->ended) posted_->ended = Frame{0, {0}};
  watching_ = false;
  // A new socket has no receive timeout yet, so the remembered value must match none.
  receiveTimeoutSeconds_ = -1;
  // Bytes of a half-received frame would otherwise be read as the start of the next connection's
  // first frame.
  reader_ = FrameReader();
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// EPIPE instead of a signal that ends the process. On false the socket is still open, perhaps with
// part of a frame sent, so the callers close it.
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
  // The equal case is refused too, as the terminating null has to fit: with Linux's 108 bytes the
  // longest path is 107.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    error_ = "emulator socket path is too long: " + socketPath_;
    return false;
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  auto connectSocket = [&]() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "cannot reach the adapter emulator at " + socketPath_ + ": " + std::strerror(errno);
      unreachable_ = true;
      Close();
      return false;
    }
    return true;
  };
  if (!connectSocket()) return false;
  // A failed Greet has closed the socket, so fd_ is free for the second connection that the older
  // greeting needs.
  if (Greet(kProtocolVersion)) return true;
  // An adapter side that predates version 2 closes the connection on the offer instead of
  // answering 1: greet it again, offering version 1.
  if (fd_ >= 0 || version_ == kNoCommonVersion || !connectSocket()) return false;
  return Greet(kFirstProtocolVersion);
}

bool CableClient::Greet(uint16_t offer) {
  BodyWriter hello;
  hello.Bytes({reinterpret_cast<const uint8_t*>(kHelloMagic), sizeof kHelloMagic}).U16(offer);
  const auto reply = Call(kHello, hello.body(), 0);
  if (!reply) return false;
  BodyReader r(reply->body);
  const uint16_t version = r.U16();
  if (!r.ok() || version < kFirstProtocolVersion || version > offer) {
    error_ = "the adapter emulator speaks another cable version";
    version_ = kNoCommonVersion;  // not worth a second greeting
    Close();
    return false;
  }
  version_ = version;
  return true;
}

// The deadline is the request's own wait plus the grace: a bulk IN of 5000 ms is given 8000. A
// request that went out whole but got no answer is not sent again, since the emulator may have
// carried it out.
std::optional<Frame> CableClient::Call(uint8_t type, std::span<const uint8_t> body, int waitMs) {
  if (!SuspendPostedIn()) return std::nullopt;
  // Only a connection from before this call can have gone stale; on a new one a failed send is
  // final. The greeting skips EnsureConnected, which is itself what sends it.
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
  auto reply = AwaitReply(type, NowMs() + waitMs + kReplyGraceMs);
  if (reply) ResumePostedIn();
  return reply;
}

bool CableClient::SetReceiveTimeout(int64_t ms) {
  // Rounded up to whole seconds: the deadline above is what ends a wait, so the socket's
  // own timeout only has to come after it, and it then seldom needs changing.
  const int64_t seconds = (ms + 999) / 1000;
  // Rounding up also keeps 1 ms from becoming 0, which SO_RCVTIMEO takes as no timeout at all.
  // Waits of 2999 and 2001 ms both give 3 s, so the second costs no system call.
  if (seconds == receiveTimeoutSeconds_) return true;
  const timeval tv{static_cast<time_t>(seconds), 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  receiveTimeoutSeconds_ = seconds;
  return true;
}

// Returns a frame or nothing: with failed false the deadline passed and the connection stays open,
// with failed true it has been closed.
std::optional<Frame> CableClient::Receive(int64_t deadlineMs, bool* failed, bool precise) {
  *failed = false;
  uint8_t buffer[16384];
  for (;;) {
    bool broken = false;
    // One recv can bring several frames, so what is already buffered is used up before the socket
    // is asked.
    if (auto frame = reader_.Next(&broken)) return frame;
    if (broken || fd_ < 0) {
      error_ = "broken frame from the adapter emulator";
      *failed = true;
      Close();
      return std::nullopt;
    }
    const int64_t left = deadlineMs - NowMs();
    ssize_t n = 0;
    if (left <= 0) {
      // Past the deadline: only what has already arrived.
      n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    } else if (precise) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (ready < 0 && errno != EINTR) {
        error_ = std::string("poll: ") + std::strerror(errno);
        *failed = true;
        Close();
        return std::nullopt;
      }
      // Neither a timeout nor a signal ends the wait here: the next round works out the time left
      // and, past the deadline, takes a last look without blocking.
      if (ready <= 0) continue;
      n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    } else {
      // One blocking call per wait; its timeout is whole seconds, so a wait that times out
      // may last up to a second longer than asked.
      if (!SetReceiveTimeout(left)) {
        *failed = true;
        Close();
        return std::nullopt;
      }
      n = ::recv(fd_, buffer, sizeof buffer, 0);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error_ = "the adapter emulator closed the connection";
      *failed = true;
      Close();
      return std::nullopt;
    }
    reader_.Feed({buffer, static_cast<size_t>(n)});
  }
}

std::optional<Frame> CableClient::AwaitReply(uint8_t type, int64_t deadlineMs) {
  for (;;) {
    bool failed = false;
    auto frame = Receive(deadlineMs, &failed, false);
    if (failed) return std::nullopt;
    // The connection has to go: a late reply would otherwise be taken for the answer to the next
    // request.
    if (!frame) {
      error_ = "the adapter emulator did not answer";
      Close();
      return std::nullopt;
    }
    if (TakePostedEnd(*frame)) continue;
    if (frame->type != (type | kReplyFlag)) {
      error_ = "unexpected reply from the adapter emulator";
      Close();
      return std::nullopt;
    }
    return frame;
  }
}

bool CableClient::TakePostedEnd(Frame& frame) {
  // In version 3 a posted IN has its own frame type. In version 2 it goes out as a plain bulk IN,
  // so its end cannot be told from that request's reply.
  const uint8_t endType = (version_ >= 3 ? kBulkInPost : kBulkIn) | kReplyFlag;
  if (!posted_ || posted_->ended || !posted_->onCable || frame.type != endType) return false;
  posted_->ended = std::move(frame);
  return true;
}

// 0 ends the waiting IN, 1 reports a delivered packet that nobody took. This only sends: the
// caller has to await the reply, or the next request would meet it.
bool CableClient::SendCancel(uint8_t droppedUnread) {
  const uint8_t body[] = {droppedUnread};
  if (SendAll(EncodeFrame(kBulkInCancel, body))) return true;
  Close();
  return false;
}

bool CableClient::SendPostedIn() {
  BodyWriter w;
  w.U8(posted_->endpoint).U32(posted_->capacity);
  // Version 2 has no IN without a time-out: it asks for a day and ends it itself.
  if (version_ < 3) w.U32(86400000);
  if (!SendAll(EncodeFrame(version_ >= 3 ? kBulkInPost : kBulkIn, w.body()))) {
    Close();
    return false;
  }
  posted_->onCable = true;
  return true;
}

// Before version 3 the posted IN is withdrawn so that another request can go out, and
// ResumePostedIn puts it back. If the IN ended before the cancel reached it, that end stays in
// posted_ for AwaitPostedIn.
bool CableClient::SuspendPostedIn() {
  if (!posted_ || version_ >= 3 || posted_->ended || !posted_->onCable || fd_ < 0) return true;
  // The cancel's reply comes after the IN's, which AwaitReply keeps as the IN's end.
  if (!SendCancel(0)) return false;
  const auto cancelled = AwaitReply(kBulkInCancel, NowMs() + kReplyGraceMs);
  if (!cancelled) return false;
  if (cancelled->body.size() == 1 && cancelled->body[0] == 1) {
    // Our cancel ended it, empty: it is asked for again once the request is through.
    posted_->ended.reset();
    posted_->onCable = false;
  }
  return true;
}

// A failed send is not reported: Call still has its reply to return, and the IN is left marked as
// ended.
void CableClient::ResumePostedIn() {
  if (posted_ && !posted_->ended && !posted_->onCable && fd_ >= 0) SendPostedIn();
}

bool CableClient::PostBulkIn(uint8_t endpoint, uint32_t capacity) {
  if (posted_) {
    error_ = "a bulk IN is posted already";
    return false;
  }
  if (!EnsureConnected()) return false;
  if (version_ < 2) {
    error_ = "the adapter emulator speaks cable version 1, which cannot keep an IN waiting";
    return false;
  }
  posted_ = PostedIn{endpoint, capacity, false, std::nullopt};
  if (SendPostedIn()) return true;
  posted_.reset();
  return false;
}

// Waits until the posted IN ends, waitMs passes or wakeFd becomes readable; in the last two cases
// the IN stays posted and the call can be repeated. The error paths call Close, which marks the IN
// ended, so their continue leaves the loop.
CableClient::PostedInEnd CableClient::AwaitPostedIn(int waitMs, int wakeFd) {
  if (!posted_) return {};
  const int64_t deadline = NowMs() + std::max(waitMs, 0);
  uint8_t buffer[16384];
  while (!posted_->ended) {
    bool broken = false;
    if (auto frame = reader_.Next(&broken)) {
      if (!TakePostedEnd(*frame)) {
        error_ = "unexpected reply from the adapter emulator";
        Close();
      }
      continue;
    }
    if (broken) {
      error_ = "broken frame from the adapter emulator";
      Close();
      continue;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int64_t left = std::max<int64_t>(deadline - NowMs(), 0);
    const int ready =
        ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error_ = std::string("poll: ") + std::strerror(errno);
      Close();
      continue;
    }
    // The socket is looked at before wakeFd, so a wake-up does not hide a packet that is already
    // there.
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        error_ = "the adapter emulator closed the connection";
        Close();
        continue;
      }
      reader_.Feed({buffer, static_cast<size_t>(n)});
      continue;
    }
    if (ready == 0 || (wakeFd >= 0 && p[1].revents != 0)) return {PostedInEnd::kWaiting, {}};
  }
  // Cleared before the answer is examined, so a new IN can be posted whatever it holds. A body of
  // 1, 7, 9 gives the packet 7, 9; another first byte, or more data than capacity, gives the
  // default end.
  PostedIn ended = std::move(*posted_);
  posted_.reset();
  BodyReader r(ended.ended->body);
  PostedInEnd end;
  if (r.U8() != 1) return end;
  const auto data = r.Rest();
  if (!r.ok() || data.size() > ended.capacity) return end;
  end.kind = PostedInEnd::kPacket;
  end.packet.assign(data.begin(), data.end());
  return end;
}

// Leaves nothing posted, however it ends. A packet that came before the cancel is returned, unless
// dropDelivered asks for it to be thrown away.
std::optional<std::vector<uint8_t>> CableClient::CancelPostedIn(bool dropDelivered) {
  if (!posted_) return std::nullopt;
  // The cancel's reply comes after the IN's, which AwaitReply keeps as the IN's end.
  if (!posted_->ended && posted_->onCable && fd_ >= 0 && SendCancel(0))
    AwaitReply(kBulkInCancel, NowMs() + kReplyGraceMs);
  // Without an end, AwaitPostedIn with a wait of 0 could return kWaiting and leave the IN posted.
  if (!posted_->ended) posted_->ended = Frame{0, {0}};
  const PostedInEnd end = AwaitPostedIn(0);
  if (end.kind != PostedInEnd::kPacket) return std::nullopt;
  if (!dropDelivered) return end.packet;
  // A packet came that the program never takes: on a real device it would still wait
  // unread, so the adapter side is told, and can see the program's next request as one
  // written over an unread response.
  if (fd_ >= 0 && SendCancel(1)) AwaitReply(kBulkInCancel, NowMs() + kReplyGraceMs);
  return std::nullopt;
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
  // A cut-off list counts as no answer, which callers can tell from an empty list.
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

UsbOpenStatus CableClient::UsbOpen(uint16_t vendorId, uint16_t productId) {
  BodyWriter w;
  w.U16(vendorId).U16(productId);
  const auto reply = Call(kUsbOpen, w.body(), 0);
  if (!reply) return kUsbOpenNoDevice;
  if (reply->body.size() != 1 || reply->body[0] > kUsbOpenBusy) {
    error_ = "unexpected reply from the adapter emulator";
    return kUsbOpenNoDevice;
  }
  return static_cast<UsbOpenStatus>(reply->body[0]);
}

bool CableClient::UsbClose() {
  const auto reply = Call(kUsbClose, {}, 0);
  return reply && reply->body.size() == 1 && reply->body[0] == 1;
}

// The wait is capped at a day because Call takes an int, where 0xFFFFFFFF would become -1 and
// shorten the deadline. The emulator still gets the uncapped value.
bool CableClient::BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes, uint32_t timeoutMs) {
  BodyWriter w;
  w.U8(endpoint).U32(timeoutMs).Bytes(bytes);
  const auto reply =
      Call(kBulkOut, w.body(), static_cast<int>(std::min<uint32_t>(timeoutMs, 86400000)));
  return reply && reply->body.size() == 1 && reply->body[0] == 1;
}

std::optional<std::vector<uint8_t>> CableClient::BulkIn(uint8_t endpoint, uint32_t capacity,
                                                        uint32_t timeoutMs) {
  if (posted_) {
    // The bulk IN pipe has one transfer in progress; the adapter side would close the
    // connection.
    error_ = "a bulk IN is posted already";
    return std::nullopt;
  }
  BodyWriter w;
  w.U8(endpoint).U32(capacity).U32(timeoutMs);
  const auto reply =
      Call(kBulkIn, w.body(), static_cast<int>(std::min<uint32_t>(timeoutMs, 86400000)));
  if (!reply) return std::nullopt;
  BodyReader r(reply->body);
  // A body of just the byte 1 is a packet of no bytes and gives an empty vector, unlike the
  // nullopt for no packet.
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

std::optional<std::vector<UsbDeviceInfo>> CableClient::UsbDevices() {
  // version_ is settled by the greeting, so connecting has to come first in this test.
  if (!EnsureConnected() || version_ < 2) return std::nullopt;
  const auto reply = Call(kUsbDevices, {}, 0);
  if (!reply) return std::nullopt;
  return ReadDeviceList(reply->body);
}

std::optional<CableClient::ControlResult> CableClient::ControlTransfer(
    uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
    std::span<const uint8_t> out, uint32_t timeoutMs) {
  if (!EnsureConnected() || version_ < 2) return std::nullopt;
  BodyWriter w;
  w.U8(requestType).U8(request).U16(value).U16(index).U16(length).U32(timeoutMs).Bytes(out);
  const auto reply =
      Call(kControlTransfer, w.body(), static_cast<int>(std::min<uint32_t>(timeoutMs, 86400000)));
  if (!reply) return std::nullopt;
  BodyReader r(reply->body);
  ControlResult result;
  result.status = static_cast<ControlStatus>(r.U8());
  const auto in = r.Rest();
  if (!r.ok() || in.size() > length) return std::nullopt;
  result.in.assign(in.begin(), in.end());
  return result;
}

std::optional<std::vector<UsbDeviceInfo>> CableClient::Watch() {
  if (!EnsureConnected() || version_ < 2) return std::nullopt;
  const auto reply = Call(kWatch, {}, 0);
  if (!reply) return std::nullopt;
  auto devices = ReadDeviceList(reply->body);
  // From here plug events can come unasked, and AwaitReply would close the connection on one, so
  // other requests belong on another client.
  if (devices) watching_ = true;
  return devices;
}

// Nothing returned with closed false means no event came within waitMs; with closed true the
// caller has to call Watch again.
std::optional<PlugEvent> CableClient::NextPlugEvent(int waitMs, bool* closed) {
  *closed = false;
  if (!watching_) {
    *closed = true;
    return std::nullopt;
  }
  bool failed = false;
  auto frame = Receive(NowMs() + std::max(waitMs, 0), &failed, true);
  if (failed || (frame && frame->type != kPlugEvent)) {
    if (frame) Close();
    *closed = true;
    return std::nullopt;
  }
  if (!frame) return std::nullopt;
  BodyReader r(frame->body);
  PlugEvent event;
  event.arrived = r.U8() == 1;
  if (event.arrived) {
    event.device = ReadDeviceInfo(r);
  } else {
    // A removal carries only the device's number, so the other fields keep their defaults.
    event.device.number = r.U32();
  }
  if (!r.ok()) {
    Close();
    *closed = true;
    return std::nullopt;
  }
  return event;
}

}  // namespace zuno::cable
