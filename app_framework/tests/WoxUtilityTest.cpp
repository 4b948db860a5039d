// The tool registry in process: registered names, order, replacement, the run
// sequence against a scripted application, the table and the pager. The exit
// statuses of a real program are in AppStartupTest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "app/WoxUtility.hpp"
#include "logger/Logger.hpp"

namespace {

using tvx::wox::common::app1::BaseWoxApp;
using tvx::wox::common::app1::WoxUtility;
using tvx::wox::common::args::Args;

// An application whose steps answer as scripted and record their calls.
struct Script {
  // The order of the fields matters: the table in the run sequence test fills them by position as
  // init, run, wait, exit and then calls.
  bool init = true, run = true, wait = true, exit = true;
  std::vector<std::string> calls;
};

// Writes into the caller's Script through a reference, so a test can read the calls after the run.
// The Script has to live as long as the application is used.
class ScriptedApp : public BaseWoxApp {
 public:
  ScriptedApp(std::shared_ptr<Args> args, int argc, char** argv, Script& script)
      : BaseWoxApp("scripted", std::move(args), argc, argv), script_(script) {}
  void add_arguments() override {}
  bool init() override { return step("init", script_.init); }
  bool run() override { return step("run", script_.run); }
  bool wait() override { return step("wait", script_.wait); }
  bool exit() override { return step("exit", script_.exit); }
  std::optional<std::string> get_documentation() override { return std::nullopt; }
  // Makes the base's parser visible to the tests. It returns a reference and not a copy, because a
  // copy would raise the use count that the run sequence test checks.
  const std::shared_ptr<Args>& parser() const { return args; }

 private:
  // Records the call before answering, so a step that returns false still appears in the list.
  bool step(const std::string& name, bool result) {
    script_.calls.push_back(name);
    return result;
  }
  Script& script_;
};

// Nothing is built here. The returned function makes the application when the registry calls it,
// and every application it makes reports to the same Script.
tvx::wox::common::app1::AppFactory scripted(Script& script) {
  return [&script](std::shared_ptr<Args> args, int argc, char** argv) {
    return std::make_shared<ScriptedApp>(std::move(args), argc, argv, script);
  };
}

// Shaped like main's argument vector, with a closing null pointer that the count of 1 passed along
// with it leaves out.
char* kArgv[] = {const_cast<char*>("tool"), nullptr};

TEST(WoxUtility, RegisteredNames) {
  // The registered name is that of the directory two levels up, or the given string when there is
  // none. "x/a/b/c" goes up to "x/a" and gives "a"; "a/b" goes up to nothing and stays as it is;
  // "a/b/" counts its empty last part and gives "a".
  const struct {
    std::string given, registered;
  } cases[] = {{"proxy", "proxy"}, {"a/b", "a/b"}, {"a/b/c", "a"}, {"x/a/b/c", "a"},
               {"/a/b", "/a/b"},   {"/", "/"},     {"a/b/", "a"},   {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(WoxUtility::registered_name(c.given), c.registered) << c.given;
}

TEST(WoxUtility, FirstEntryInNameOrderAndLastRegistrationWins) {
  Script b_script, first, second;
  // The character 1 sorts before printable ones, so these entries come ahead of tools registered
  // under ordinary names. The dot is needed as well: without it the hexadecimal escape would
  // swallow the letter that follows.
  WoxUtility::register_tool("\x01.b", "tool b", scripted(b_script));
  WoxUtility::register_tool("\x01.a", "first a", scripted(first));
  WoxUtility::register_tool("\x01.a", "second a", scripted(second));
  const auto tool = WoxUtility::instance();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->get_name(), "\x01.a");
  EXPECT_EQ(tool->get_description(), "second a");
  EXPECT_TRUE(tool->run(1, kArgv));
  // The second registration under the same name replaced the first, so the first factory's
  // application was never run.
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(second.calls, (std::vector<std::string>{"init", "run", "wait", "exit"}));
}

TEST(WoxUtility, RunSequenceStopsAtTheFirstFalseStep) {
  const struct {
    Script script;
    bool result;
    std::vector<std::string> calls;
  } cases[] = {
      {{false, true, true, true, {}}, false, {"init"}},
      {{true, false, true, true, {}}, false, {"init", "run"}},
      {{true, true, false, true, {}}, false, {"init", "run", "wait"}},
      {{true, true, true, false, {}}, false, {"init", "run", "wait", "exit"}},
      {{true, true, true, true, {}}, true, {"init", "run", "wait", "exit"}},
  };
  for (const auto& c : cases) {
    // The steps append to calls while the table is const, so each run works on a copy.
    Script script = c.script;
    WoxUtility tool("scripted", "scripted", scripted(script));
    // The constructor only stores the factory; there is no application until run makes one.
    EXPECT_FALSE(tool.get_app());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool.run(1, kArgv), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(script.calls, c.calls);
    // Searching backwards from position 0 can match at position 0 only, so this checks that the
    // banner opens the output.
    EXPECT_EQ(err.rfind("Telvix Inc. Silicon utilities version 0.5.10\n\n", 0), 0u) << err;

    // The application keeps the parser the registry made for it.
    const auto app = std::dynamic_pointer_cast<ScriptedApp>(tool.get_app());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->parser()->name(), "ToolArgParser");
    // A count of 1 means that the registry gave its reference away and the application is the sole
    // owner of the parser.
    EXPECT_EQ(app->parser().use_count(), 1);
  }
}

TEST(WoxUtility, StopReachesTheApplicationOnlyAfterRun) {
  Script script;
  WoxUtility tool("d", "n", scripted(script));
  // Before run there is no application to pass the call to, so the answer is false and the script
  // stays empty.
  EXPECT_FALSE(tool.stop());
  EXPECT_TRUE(script.calls.empty());

  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  const int32_t saved = factory->get_max_warn_count();
  // With the limit lifted, the message that stop logs cannot become an exception, however many
  // warnings the process has counted before.
  factory->set_max_warn_count(-1);
  testing::internal::CaptureStderr();
  tool.run(1, kArgv);
  testing::internal::GetCapturedStderr();
  // Capturing starts after run has finished, so the text below comes from stop alone. Since stop
  // returns false before and after the run, only this text proves that the second call reached the
  // application.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tool.stop()) << "the base's stop is not implemented";
  const std::string out = testing::internal::GetCapturedStdout();
  factory->set_max_warn_count(saved);
  EXPECT_NE(out.find("[scripted] ["), std::string::npos) << out;
  EXPECT_NE(out.find("[BaseWoxApp] stop is not implemented\n"), std::string::npos) << out;
}

TEST(WoxUtility, UnknownToolRunsNothing) {
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  const int32_t saved = factory->get_max_error_count();
  // The unknown name is logged as an error, which must not throw here because the return value is
  // being tested.
  factory->set_max_error_count(-1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(WoxUtility::run_tool("no-such-tool", 1, kArgv));
  const std::string out = testing::internal::GetCapturedStdout();
  factory->set_max_error_count(saved);
  EXPECT_NE(out.find("[Registry] no such tool= no-such-tool\n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("[E:", 0), 0u) << out;
}

TEST(WoxUtility, ToolTableListsEveryEntry) {
  Script script;
  // Going by the name rule above, this is stored as "tables", and the path that was given must not
  // turn up in the table.
  WoxUtility::register_tool("tables/deep/x", "stored under its grandparent", scripted(script));
  const std::string table = WoxUtility::tool_table();
  EXPECT_NE(table.find(" name "), std::string::npos) << table;
  EXPECT_NE(table.find(" description "), std::string::npos) << table;
  // The blanks on both sides belong to the cell, so a longer name that merely contains "tables"
  // would not match.
  EXPECT_NE(table.find(" tables "), std::string::npos) << table;
  EXPECT_NE(table.find(" stored under its grandparent "), std::string::npos) << table;
  EXPECT_EQ(table.find("tables/deep"), std::string::npos) << table;

  testing::internal::CaptureStdout();
  WoxUtility::list_tools();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Registry] list of tools \n"), std::string::npos) << out;
  // The newline and the table are separate arguments of one log call, and the blank before the
  // table is the separator the logger puts between them.
  EXPECT_NE(out.find("[Registry] \n " + table), std::string::npos) << out;
}

TEST(WoxUtility, PagedTextGoesToThePagerOrStandardError) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("--x"), nullptr};
  const std::string expected = WoxUtility::banner(2, argv) + "\n\nthe text";

  // The environment the tests are started from may name a pager, so it is cleared before the
  // fallback to standard error is checked.
  unsetenv("PAGER");
  testing::internal::CaptureStderr();
  WoxUtility::page_output(2, argv, "the text");
  // Standard error gets a closing newline; the pager below receives the text without one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\n");

  zel::testing::TempDir dir;
  const auto paged = dir / "paged";
  // The variable is run as a shell command, hence the quotes around a path that might contain
  // blanks. The file is read right after page_output returns, so that call has to wait for the
  // pager to finish.
  setenv("PAGER", ("cat > '" + paged.string() + "'").c_str(), 1);
  WoxUtility::page_output(2, argv, "the text");
  unsetenv("PAGER");
  std::ifstream in(paged);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, expected);
}

TEST(WoxUtility, ToolSelectionOptions) {
  auto args = std::make_shared<Args>("front", true);
  WoxUtility::add_tool_selection_options(args);
  // "--tool-own-option" is not declared on this parser, and parsing must still succeed, because
  // the selected tool will read its own options later.
  std::vector<std::string> words{"front", "--list", "--tool", "probe", "--help", "--tool-own-option"};
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change until parsing is done.
  for (auto& w : words) argv.push_back(w.data());
  args->parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(args->get<bool>("list"), true);
  EXPECT_EQ(args->get<bool>("help"), true) << "its own flag, not CLI11's help";
  EXPECT_EQ(args->get<std::string>("tool"), "probe");
  EXPECT_FALSE(args->is_set("version"));
}

}  // namespace
