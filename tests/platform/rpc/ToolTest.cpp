// ostrel-call against a loopback server: typed arguments, out parameters,
// saved streams, provider tables and errors.

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "tests/platform/rpc/RpcTestSupport.h"
#include "tests/support/TempDir.h"

namespace ostrel::rpc::test {
namespace {

struct ToolRun {
  int status;
  std::string output;
};

class RpcTool : public ::testing::Test {
 protected:
  RpcTool()
      : ts(defaultFilterIds(), [](ServerConfig& c) { c.filterSettings.pc1Key = "tool-key-0123456"; }) {
    ts.state.items.packet = samplePacket(2);
  }

  ToolRun run(const std::string& args) {
    const std::string command = std::string(OSTREL_CALL_PATH) + " --host 127.0.0.1 --port " +
                                std::to_string(ts.server->port()) +
                                " --user Ltester --key tool-key-0123456 " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  TestServer ts;
};

TEST_F(RpcTool, CallsWithTypedArgumentsAndPrintsResultsAndOuts) {
  EXPECT_EQ(run("--password secret EchoString 's:Hello shelf'").output, "Hello shelf\n");
  EXPECT_EQ(run("--password secret AddIntegers i:40 i:2").output, "42\n");
  EXPECT_EQ(run("--password secret Negate b:false").output, "True\n");
  EXPECT_EQ(run("--password secret Twice l:6000000000").output, "12000000000\n");
  EXPECT_EQ(run("--password secret Swap s:abc i:1 b:true").output, "out 1: cba\nout 2: 101\n");
}

TEST_F(RpcTool, UploadsAFileAndSavesAStream) {
  ostrel::test::TempDir dir("rpc-tool");
  const std::string bytes = patternBytes(300000);
  ostrel::test::writeFile(dir.path() / "in.bin", bytes);
  EXPECT_EQ(run("--password secret StreamSize f:" + (dir.path() / "in.bin").string()).output, "300000\n");
  const std::string saved = (dir.path() / "out.bin").string();
  const ToolRun r = run("--password secret --save " + saved + " EchoStream f:" + (dir.path() / "in.bin").string());
  EXPECT_EQ(r.output, "saved 300000 bytes to " + saved + "\n");
  EXPECT_EQ(ostrel::test::readFile(saved), bytes);
}

TEST_F(RpcTool, FetchPrintsATabSeparatedTableWithAHeader) {
  const ToolRun r = run("--password secret --fetch Items");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string header = "ID\tNAME\tBIG\tPRICE\tRATE\tFLAG\tBORN\tAT\tSTAMP\tPIC\n";
  EXPECT_EQ(r.output.substr(0, header.size()), header);
  EXPECT_NE(r.output.find("\n1\tTïtle 1\t5000000001\t-123.46\t1.5\tFalse\t2024-02-29\t23:59:58.1234\t"),
            std::string::npos)
      << r.output;
}

TEST_F(RpcTool, AMethodAndAFetchRunInOneSessionWhateverTheOrder) {
  const std::string header = "ID\tNAME\tBIG\tPRICE\tRATE\tFLAG\tBORN\tAT\tSTAMP\tPIC\n";
  for (const char* args : {"--password secret --fetch Items EchoString s:first",
                           "--password secret EchoString s:first --fetch Items",
                           "EchoString s:first --fetch Items --password secret"}) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.output;
    EXPECT_EQ(r.output.substr(0, 6 + header.size()), "first\n" + header) << args << ": " << r.output;
  }
  // The example of --help is understood: the server, not the command
  // line, refuses it (this server has no ExecSQL).
  const ToolRun help = run("--help");
  EXPECT_NE(help.output.find("ostrel-call ExecSQL \"s:SELECT ...\" --fetch DataSetProvider1"),
            std::string::npos)
      << help.output;
  const ToolRun example = run("--password secret ExecSQL \"s:SELECT ...\" --fetch DataSetProvider1");
  EXPECT_EQ(example.status, 1) << example.output;
  EXPECT_NE(example.output.find("Unknown method \"ExecSQL\""), std::string::npos) << example.output;
}

TEST_F(RpcTool, ErrorsGoToStderrWithAFailureStatus) {
  const struct {
    std::string args;
    int status;
    std::string expected;
  } cases[] = {
      {"--password wrong EchoString s:x", 1, "Login refused"},
      {"--password secret NoSuchMethod", 1, "Unknown method"},
      {"--password secret EchoString x:1", 2, "Unknown argument kind \"x:\""},
      {"--password secret EchoString s:x --colour", 2, "Unknown option \"--colour\""},
      // The server's text is kept to one line.
      {"--password secret Fail \"$(printf 's:line one\\nline two')\"", 1, "ostrel-call: line one\\nline two\n"},
      {"--password secret EchoString hello", 2, "must start with s:, i:, b:, l: or f:"},
      {"--password secret AddIntegers i:4x i:1", 2, "Not an Integer"},
      {"--password secret --filters PC1 EchoString s:x", 1, "filters differ"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.args << ": " << r.output;
  }
}

}  // namespace
}  // namespace ostrel::rpc::test
