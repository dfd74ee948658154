#include "main/options.h"

#include <gtest/gtest.h>

#include <map>

#include "main/startup.h"

namespace {

std::map<std::string, std::string> env;
char* FakeEnv(const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.data();
}

agentmain::Options Parse(std::map<std::string, std::string> e, std::vector<std::string> args,
                         agentmain::ParseResult::Kind want = agentmain::ParseResult::kOk) {
  env = std::move(e);
  agentmain::Options o;
  auto r = agentmain::ParseOptions(args, o, &FakeEnv);
  EXPECT_EQ(r.kind, want) << r.error;
  return o;
}

TEST(Options, EnvironmentFallbacksAndCommandLine) {
  auto o = Parse({{"SERIAL_NUMBER", "ENV"}, {"AGENT_DB", "/db"}, {"LATITUDE", "1.5"}, {"WS_TIMEOUT", "12"}}, {"--sn", "CLI"});
  EXPECT_EQ(o.sn, "CLI");
  EXPECT_EQ(o.db, "/db");
  EXPECT_EQ(o.latitude, 1.5);
  EXPECT_EQ(o.wsTimeout, 12);
  EXPECT_EQ(o.api, "unix:///var/run/agent.sock");
  EXPECT_EQ(o.tunnelInterfacePort, "eth0");

  // An empty variable leaves the built-in default.
  EXPECT_EQ(Parse({{"API", ""}}, {}).api, "unix:///var/run/agent.sock");
  // Numbers that don't parse count as 0.
  o = Parse({{"WS_TIMEOUT", "ten"}, {"LONGITUDE", "x"}}, {});
  EXPECT_EQ(o.wsTimeout, 0);
  EXPECT_EQ(o.longitude, 0);
}

TEST(Options, BooleanEnvironmentValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(Parse({{"INSECURE", yes}}, {}).insecure) << yes;
  for (const char* no : {"yes", "0", "on", "TrUe", "false"}) EXPECT_FALSE(Parse({{"INSECURE", no}}, {}).insecure) << no;
  // The command line still wins.
  EXPECT_FALSE(Parse({{"GPS", "1"}}, {"--gps=false"}).gps);
  EXPECT_TRUE(Parse({}, {"--gps"}).gps);
}

TEST(Options, Syntax) {
  auto o = Parse({}, {"--url=wss://h/manager", "--ws-timeout", "0x10", "-cert", "c.pem", "--logstdout", "--no-tunnel",
                      "--latitude=-3.25"});
  EXPECT_EQ(o.url, "wss://h/manager");
  EXPECT_EQ(o.wsTimeout, 16);
  EXPECT_EQ(o.cert, "c.pem");
  EXPECT_TRUE(o.logstdout);
  EXPECT_TRUE(o.noTunnel);
  EXPECT_EQ(o.latitude, -3.25);
  // Options stop at the first plain argument.
  EXPECT_EQ(Parse({}, {"rest", "--sn", "x"}).sn, "");

  using K = agentmain::ParseResult;
  Parse({}, {"-h"}, K::kHelp);
  Parse({}, {"--help"}, K::kHelp);
  Parse({}, {"--bogus"}, K::kError);
  Parse({}, {"-I", "eth0"}, K::kError);
  Parse({}, {"--ws-timeout", "1.5"}, K::kError);
  Parse({}, {"--ws-timeout", " 5"}, K::kError);
  Parse({}, {"--latitude= 1"}, K::kError);
  Parse({}, {"--latitude=north"}, K::kError);
  Parse({}, {"--insecure=yes"}, K::kError);
  Parse({}, {"--sn"}, K::kError);
}

TEST(Startup, DerivedEndpoints) {
  using agentmain::DeriveEndpoint;
  EXPECT_EQ(DeriveEndpoint("wss://host/x/manager/y", "/files"), "wss://host/x/files/y");
  EXPECT_EQ(DeriveEndpoint("wss://host/x/manager/y", "/streams"), "wss://host/x/streams/y");
  EXPECT_EQ(DeriveEndpoint("wss://host/manager/manager", "/files"), "wss://host/files/manager");
  EXPECT_EQ(DeriveEndpoint("wss://host/other", "/files"), "wss://host/other");
}

TEST(Startup, TlsConfigFromPem) {
  auto missing = agentmain::getTlsConfig("/nonexistent/ca.pem", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/ca.pem: no such file or directory");
  auto dir = agentmain::getTlsConfig("/tmp", false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "read /tmp: is a directory");

  char path[] = "/tmp/tlsconfXXXXXX";
  int fd = mkstemp(path);
  const std::string junk = "not a certificate\n";
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  close(fd);
  auto empty = agentmain::getTlsConfig(path, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config.RootCount(), 0);
  EXPECT_TRUE(empty->config.InsecureSkipVerify());
  EXPECT_EQ(empty->cert, junk);
  unlink(path);
}

}  // namespace
