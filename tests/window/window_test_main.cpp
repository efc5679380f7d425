// Window tests run on Qt's offscreen platform with a QApplication of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("ZUNO менеджер v1.0");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
