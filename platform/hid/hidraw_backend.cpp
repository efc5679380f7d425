// HID devices through Linux hidraw: sysfs lists them, /dev/hidrawN opens them.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/hid/hid_backend.h"
#include "platform/posix/access_messages.h"

namespace zuno {
namespace {

class HidrawDevice final : public HidDevice {
 public:
  explicit HidrawDevice(int fd) : fd_(fd) {}
  ~HidrawDevice() override { ::close(fd_); }

  bool Attributes(HidDeviceAttributes* attributes) override {
    hidraw_devinfo info{};
    if (::ioctl(fd_, HIDIOCGRAWINFO, &info) < 0) return false;
    attributes->vendorId = static_cast<uint16_t>(info.vendor);
    attributes->productId = static_cast<uint16_t>(info.product);
    attributes->version = 0;
    return true;
  }

  bool WriteReport(const uint8_t* report, uint32_t length) override {
    ssize_t n;
    do {
      n = ::write(fd_, report, length);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
  }

 private:
  int fd_;
};

// True when sysfs says the node is the adapter's own in HID mode. Another product of its
// vendor is no adapter: a node of one refused to this user is not what the user must be
// told about, and the program would not write to it anyway.
bool IsAdapterNode(const std::string& name) {
  std::ifstream uevent("/sys/class/hidraw/" + name + "/device/uevent");
  for (std::string line; std::getline(uevent, line);) {
    // HID_ID=0003:00001A92:00001000
    if (line.rfind("HID_ID=", 0) == 0) {
      std::string id = line.substr(7);
      std::transform(id.begin(), id.end(), id.begin(), ::toupper);
      return id.find(":00001A92:00001000") != std::string::npos;
    }
  }
  return false;
}

class HidrawBackend final : public HidBackend {
 public:
  std::vector<std::string> ListInterfaces() override {
    problem_ = AccessDone();
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("hidraw", 0) != 0) continue;
      try {
        nodes.emplace_back(std::stoi(name.substr(6)), "/dev/" + name);
      } catch (...) {
      }
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& n : nodes) paths.push_back(std::move(n.second));
    return paths;
  }

  std::unique_ptr<HidDevice> OpenForWrite(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      const std::string name = std::filesystem::path(path).filename().string();
      if ((error == EACCES || error == EPERM) && IsAdapterNode(name)) {
        problem_ = AccessFailed(AccessStatus::kAccessRefused, PermissionDeniedDetail(path));
      }
      return nullptr;
    }
    return std::make_unique<HidrawDevice>(fd);
  }

  AccessResult LastProblem() const override { return problem_; }

 private:
  AccessResult problem_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidrawBackend() {
  return std::make_unique<HidrawBackend>();
}

}  // namespace zuno
