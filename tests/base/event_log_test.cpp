/*
 * Checks how EventLog turns LogLine, LogAppend and LogClear into the lines held by a
 * MemoryLogLines. Each test builds its own sink and log, so no text carries over between tests.
 */
#include "manager/base/event_log.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

using Lines = std::vector<std::string>;

TEST(EventLog, AppendOnAnEmptyLogStartsTheFirstLine) {
  MemoryLogLines lines;
  EventLog log{lines};
  log.LogAppend("OK");
  EXPECT_EQ(lines.lines(), Lines{"OK"});
}

TEST(EventLog, AppendJoinsWithoutSeparator) {
  MemoryLogLines lines;
  EventLog log{lines};
  log.LogLine("A");
  log.LogAppend("B");
  log.LogAppend("C");
  EXPECT_EQ(lines.lines(), Lines{"ABC"});
}

TEST(EventLog, AppendGoesToTheLastLineOnly) {
  MemoryLogLines lines;
  EventLog log{lines};
  log.LogLine("Поиск ZUNO ...");
  log.LogLine("Посылка загрузчика...");
  log.LogAppend("OK");
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_EQ(lines.lines(), (Lines{"Поиск ZUNO ...", "Посылка загрузчика...OK"}));
}

TEST(EventLog, ClearThenAppendStartsANewLine) {
  MemoryLogLines lines;
  EventLog log{lines};
  log.LogLine("old");
  log.LogClear();
  EXPECT_TRUE(lines.lines().empty());
  log.LogAppend("Поиск ZUNO ...");
  EXPECT_EQ(lines.lines(), Lines{"Поиск ZUNO ..."});
}

}  // namespace
}  // namespace zuno
