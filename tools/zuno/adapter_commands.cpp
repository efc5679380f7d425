#include "tools/zuno/adapter_commands.h"

#include "manager/app/adapter_connection.h"
#include "tools/zuno/cli_args.h"
#include "tools/zuno/terminal.h"

namespace zuno::cli {

int RunConnect(const std::vector<std::string>& args) {
  Args parsed(args);
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("connect takes no arguments");

  auto session = OpenSession();
  Manager& m = session->manager;
  m.busy.Raise();
  m.log().LogClear();
  const Result result = OpenAdapter(m);
  session->lines.EndLine();
  m.busy.Lower();
  return result == kOk ? kExitOk : kExitFailure;
}

}  // namespace zuno::cli
