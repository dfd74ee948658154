#include "utils/readfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace utils {
namespace {

TEST(ReadWholeFile, ContentAndErrors) {
  std::string path = testing::TempDir() + "readfile_test.txt";
  std::string content(20000, 'x');
  content += "end\n";
  std::ofstream(path, std::ios::binary) << content;
  auto got = ReadWholeFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, content);
  std::remove(path.c_str());

  auto missing = ReadWholeFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path + ": no such file or directory");
  auto dir = ReadWholeFile("/tmp");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "read /tmp: is a directory");
}

}  // namespace
}  // namespace utils
