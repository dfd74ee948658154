/*
 * Runs small shell scripts, placed in the test's device tree, through ExecuteCmd and compares the
 * returned output, the error text and the log.
 */
#include "sys/executeCommand.h"

#include <gtest/gtest.h>

#include "sys/sys_testing.h"

namespace sys {
namespace {

class ExecuteCmdTest : public testing::DeviceTest {};

TEST_F(ExecuteCmdTest, ReturnsStdoutWholeAndDropsStderr) {
  const auto tool = Script("/vlmr/bin/tool", "printf 'line 1\\n\\nline 3\\n'; echo oops >&2; echo \"$2\"\n");
  // With a shell in between, "a b" would split and "*" would expand; here the script's second
  // argument is still a plain "*".
  auto out = ExecuteCmd(tool.string(), {"a b", "*"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "line 1\n\nline 3\n*\n");
  EXPECT_NE(Log().find("Executing command " + tool.string() + ": [a b *]"), std::string::npos) << Log();
}

TEST_F(ExecuteCmdTest, NonZeroExitAndMissingProgramAreFailures) {
  const auto tool = Script("/vlmr/bin/tool", "echo printed; exit 3\n");
  auto out = ExecuteCmd(tool.string(), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "exit status 3");
  EXPECT_NE(Log().find("Failed to execute command " + tool.string() + ": exit status 3"), std::string::npos);

  const std::string missing = Dev("/vlmr/bin/missing").string();
  out = ExecuteCmd(missing, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "fork/exec " + missing + ": no such file or directory");
}

TEST_F(ExecuteCmdTest, PasswordScriptArgumentsNeverReachTheLog) {
  // The script prints the password it was given and exits with its third argument, or 0 without
  // one. The output must therefore hold the password while the log must not.
  const auto script = Script("/vlmr/scripts/cryptoPassword.sh", "printf 'enc:%s' \"$2\"; exit ${3:-0}\n");
  auto out = ExecuteCmd(script.string(), {"enc", "s3cr3t-pass"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "enc:s3cr3t-pass");
  // The third argument makes the script fail with status 1, which covers the error log line as
  // well.
  out = ExecuteCmd(script.string(), {"dec", "s3cr3t-pass", "1"});
  ASSERT_FALSE(out.has_value());

  const std::string log = Log();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_NE(log.find("Executing command " + script.string() + ": [****** ******]"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to execute command " + script.string() + ": exit status 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace sys
