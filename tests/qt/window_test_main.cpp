// Window tests run on Qt's offscreen platform with a QApplication of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "frontends/qt/application.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The run-time libraries pick their backend once per process: every test of this program
  // starts its emulator on this one socket.
  const std::string socket = "/tmp/zuno-window-test-" + std::to_string(::getpid()) + ".sock";
  ::setenv("ZUNO_EMULATOR", socket.c_str(), 1);
  zuno::Application app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
