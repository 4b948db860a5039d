// The command-line wrapper in process: names, typed lookups, lists,
// subcommands. Help and parse errors end the process: see AppStartupTest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "args/Args.hpp"

namespace {

using tvx::wox::common::args::Args;

// Builds the argc and argv of a program start. The pointers in argv refer to the texts in words,
// so an instance must stay alive and unchanged while it is parsed, and a copy would still point
// into the original.
struct CommandLine {
  explicit CommandLine(std::vector<std::string> args) : words(std::move(args)) {
    // The program name goes in before any pointer is taken: inserting at the front moves the texts
    // and would leave earlier pointers stale.
    words.insert(words.begin(), "prog");
    for (auto& w : words) argv.push_back(w.data());
  }
  int argc() const { return static_cast<int>(argv.size()); }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// One option of each value type the lookups are tried with. An empty first name declares the long
// form alone.
std::shared_ptr<Args> declared() {
  auto args = std::make_shared<Args>("ArgsTest");
  args->add_argument<std::string>("s", "socket-path", "path to unix socket", false);
  args->add_argument<int32_t>("", "count", "a number", false);
  args->add_argument<bool>("", "flag", "a flag", false);
  args->add_argument<std::vector<std::string>>("", "items", "a list", false);
  return args;
}

// A single dash allows one letter only, so the longer "-q0" is turned into a second long name.
TEST(Args, OptionNames) {
  Args args("names");
  EXPECT_EQ(args.make_option_name("s", "socket-path"), "-s,--socket-path");
  EXPECT_EQ(args.make_option_name("", "socket-path"), "--socket-path");
  EXPECT_EQ(args.make_option_name("-q0", "q0"), "--q0,--q0");
}

// Words that match no declaration, here "stray", "--unknown" and "7", are passed over and do not
// make the parse fail.
TEST(Args, OnlyGivenOptionsAnswer) {
  auto args = declared();
  EXPECT_FALSE(args->is_set("count")) << "before parsing";
  CommandLine cl({"--flag", "-s", "/tmp/a.sock", "stray", "--unknown", "7"});
  args->parse(cl.argc(), cl.argv.data());

  // Compared with true, since testing the answer as a condition would only show that there is one.
  EXPECT_EQ(args->get<bool>("flag"), true);
  EXPECT_EQ(args->get<std::string>("socket-path"), "/tmp/a.sock");
  EXPECT_TRUE(args->is_set("socket-path"));
  // declared, not given: the holder exists but answers nothing
  EXPECT_FALSE(args->is_set("count"));
  EXPECT_FALSE(args->get<int32_t>("count"));
  EXPECT_FALSE(args->get<std::vector<std::string>>("items"));
  // another value type, or a name never declared
  EXPECT_FALSE(args->get<int32_t>("socket-path"));
  EXPECT_FALSE(args->get<std::string>("unknown"));
  EXPECT_FALSE(args->is_set("unknown"));
  EXPECT_EQ(args->get_text("socket-path"), "/tmp/a.sock");
  EXPECT_NE(args->get_option("socket-path"), nullptr);
  EXPECT_EQ(args->get_option("unknown"), nullptr);
}

// A list takes words up to the next option, and a later occurrence appends instead of replacing.
// "-3" is read as the value of --count, not as an option.
TEST(Args, ListsAddUpAcrossOccurrences) {
  auto args = declared();
  CommandLine cl({"--items", "a", "b", "--count", "-3", "--items", "c"});
  args->parse(cl.argc(), cl.argv.data());
  EXPECT_EQ(args->get<std::vector<std::string>>("items"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(args->get_int("count"), -3);
}

// Either name alone is enough for a clash: first the long one, then the short "s" beside a new
// long name. The exception comes from the declaration, before any parsing.
TEST(Args, SameNameTwiceIsRefused) {
  auto args = declared();
  EXPECT_THROW(args->add_argument<std::string>("", "count", "again", false), CLI::OptionAlreadyAdded);
  EXPECT_THROW(args->add_argument<bool>("s", "other", "same short name", false), CLI::OptionAlreadyAdded);
}

// Each subcommand has its own parser, so both can declare "filter". The text passed with the
// parser is the name that the two-name is_set looks under. Asking for a subcommand that was never
// added gives false, not an exception.
TEST(Args, Subcommands) {
  auto args = std::make_shared<Args>("ArgsTest");
  args->add_argument<bool>("", "verbose", "main flag", false);
  CLI::App* list = args->add_subcommand("list", "list things");
  CLI::App* show = args->add_subcommand("show", "show one");
  args->add_argument<std::string>("list", list, "", "filter", "filter words", false);
  args->add_argument<std::string>("show", show, "", "filter", "same name, other subcommand", false);
  CommandLine cl({"--verbose", "list", "--filter", "x"});
  args->parse(cl.argc(), cl.argv.data());

  EXPECT_TRUE(args->subcommand_given("list"));
  EXPECT_FALSE(args->subcommand_given("show"));
  EXPECT_FALSE(args->subcommand_given("never-added"));
  EXPECT_TRUE(args->is_set("list", "filter"));
  EXPECT_FALSE(args->is_set("show", "filter"));
  EXPECT_TRUE(args->is_set("verbose"));
  // typed lookups read the main parser only
  EXPECT_FALSE(args->get<std::string>("filter"));
  EXPECT_NE(args->help().find("list things"), std::string::npos);
}

// A list of strings shows the type of its elements, TEXT, and a flag shows none as it takes no
// value. The second constructor argument leaves out the help option.
TEST(Args, HelpListsTheOptionsWithTheirTypes) {
  auto args = declared();
  const std::string help = args->help();
  for (const char* text : {"-h,--help", "-s,--socket-path TEXT", "--count INT", "--flag", "--items TEXT"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  Args bare("bare", true);
  EXPECT_EQ(bare.help().find("--help"), std::string::npos);
}

}  // namespace
