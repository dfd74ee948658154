#include "api/agentInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

class AgentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("agentinfo" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "vlmr/bin");
    setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DEVICE_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string File() {
    std::ifstream in(api::AgentInfoPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Put(const std::string& s) { std::ofstream(api::AgentInfoPath()) << s; }
  std::filesystem::path root_;
};

TEST_F(AgentInfoTest, UpdateKeepsOtherSectionsAndWritesMissingAsNull) {
  api::ApiInit();
  api::UpdateConnectionInfo({{"state", "connected"}});
  api::AgentFileInfo r = api::ReadAgentInfo();
  EXPECT_EQ(r.Connection, (api::Entries{{"state", "connected"}}));
  EXPECT_EQ(r.Activation, api::defaultActivationInfo());
  EXPECT_EQ(r.TunnelState, api::defaultTunnelInfo());

  Put(R"({"ACTIVATION":{"key":"k","status":"ACTIVATED"},"junk":1})");
  api::UpdateTunnelInfo({{"tunnelOpState", "up"}});
  EXPECT_EQ(File(), R"({
  "Connection": null,
  "Activation": {
    "key": "k",
    "status": "ACTIVATED"
  },
  "RemoteCommands": null,
  "TunnelState": {
    "tunnelOpState": "up"
  }
})");
  EXPECT_EQ(api::ReadAgentInfo().Compact(),
            R"({"Connection":null,"Activation":{"key":"k","status":"ACTIVATED"},"RemoteCommands":null,"TunnelState":{"tunnelOpState":"up"}})");
}

TEST_F(AgentInfoTest, CorruptFileIsRepairedAtStart) {
  Put("{not json");
  api::ApiInit();
  api::AgentFileInfo r = api::ReadAgentInfo();
  EXPECT_FALSE(r.Connection);
  EXPECT_FALSE(r.Activation);
  EXPECT_EQ(r.RemoteCommands, api::defaultRemoteCommandsInfo());
  EXPECT_EQ(r.TunnelState, api::defaultTunnelInfo());
}

TEST_F(AgentInfoTest, ConcurrentUpdatesLoseNothing) {
  api::ApiInit();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 20; ++i)
        (void)api::UpdateActivationInfo({{"k" + std::to_string(t) + "_" + std::to_string(i), "v"}});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(api::ReadAgentInfo().Activation->size(), 2u + 80u);
}

}  // namespace
