/*
 * Exercises the path, file, search and descriptor helpers against real files in temporary
 * directories. Most tests prepare a file with the local write_file, call a helper, and check both
 * its return value and the message it leaves on std::cerr, which CerrCapture collects. A capture
 * therefore has to exist before the call it observes. Many helpers take a trailing bool that
 * chooses between error and warning wording, and the tests pin down where a failure is returned,
 * reported or thrown. The writers are also run through one shared table so that they meet the same
 * success and failure conditions.
 */
#include "utils/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"

namespace fs = tvx::wox::utils::fs;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zel::testing::ScopedCwd;
using zel::testing::TempDir;

namespace {

// Redirects std::cerr for the lifetime of the object. It sees what is written through that stream,
// not what goes straight to descriptor 2.
class CerrCapture {
 public:
  // rdbuf(new) installs the buffer and returns the old one, which is kept for the destructor.
  // buffer_ must stay declared before previous_, since members are built in declaration order and
  // this initialiser already uses buffer_.
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // Runs before buffer_ is destroyed, so std::cerr is never left pointing at a dead buffer.
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  // Text accumulates over the whole capture. Checks on a second message need a wording that the
  // first one lacks, or a fresh capture.
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Replaces an existing file. Binary mode keeps the bytes exactly as given.
void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A missing file gives an empty string just as an empty one does, so tests that care about
// existence check it separately.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(FsPaths, AbsoluteFormsAgainstCurrentDirectory) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // Read back after the change of directory instead of using tmp.path(), because the system may
  // report the directory under a different spelling, for example with links resolved.
  const stdfs::path here = stdfs::current_path();

  EXPECT_EQ(fs::abspath("a/b", true), (here / "a/b").string());
  // absdir drops the last component, so "a/b" gives "a". With a trailing separator nothing follows
  // the last slash, and "a/" gives "a" as well.
  EXPECT_EQ(fs::absdir("a/b", true), (here / "a").string());
  EXPECT_EQ(fs::absdir((here / "a/").string(), true), (here / "a").string());
  EXPECT_EQ(fs::abspath("/x/../y", true), "/x/../y");  // no normalisation, no link resolution
}

// Both calls return an empty string. The flag changes the report alone: true gives level E with
// "error ...", false gives level W with "unable to ...".
TEST(FsPaths, EmptyPathIsReportedByLevel) {
  {
    CerrCapture err;
    EXPECT_EQ(fs::abspath("", true), "");
    EXPECT_THAT(err.text(), HasSubstr("E:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("[fs] error accessing path : path= \n"));
  }
  {
    CerrCapture err;
    EXPECT_EQ(fs::absdir("", false), "");
    EXPECT_THAT(err.text(), HasSubstr("W:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("unable to access path : path="));
  }
}

// mkpath returns true when it created something. An existing directory gives false without a
// message, so a caller that needs the directory can't treat false as failure by itself.
TEST(FsPaths, MkpathCreatesOnlyWhatIsMissing) {
  TempDir tmp;
  const auto nested = (tmp / "a/b/c").string();
  EXPECT_TRUE(fs::mkpath(nested, true));
  EXPECT_TRUE(stdfs::is_directory(nested));

  CerrCapture err;
  EXPECT_FALSE(fs::mkpath(nested, true));
  EXPECT_EQ(err.text(), "");

  // A regular file in the middle of the path makes creation fail even for root, which permission
  // bits would not.
  write_file(tmp / "plain", "x");
  const auto below_file = (tmp / "plain/sub").string();
  EXPECT_FALSE(fs::mkpath(below_file, true));
  EXPECT_THAT(err.text(), HasSubstr("error creating path : path= " + below_file));
  EXPECT_FALSE(fs::mkpath(below_file, false));
  EXPECT_THAT(err.text(), HasSubstr("unable to create path : path= " + below_file));
}

TEST(FsPaths, CanonicalPathResolvesLinksAndFailsOnMissing) {
  TempDir tmp;
  stdfs::create_directory(tmp / "real");
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  // The ".." is applied after following the link, so it leads from "real" back to the temporary
  // directory, and the second "link" then resolves to "real" again.
  EXPECT_EQ(fs::canonical_path((tmp / "link/../link").string()), stdfs::canonical(tmp / "real").string());

  CerrCapture err;
  EXPECT_EQ(fs::canonical_path((tmp / "missing").string()), "");
  EXPECT_THAT(err.text(), HasSubstr("I:DIDEDI["));
  EXPECT_THAT(err.text(), HasSubstr("unable to access current exe's realpath"));

  const auto exe = fs::get_current_exe_realpath(nullptr);
  EXPECT_FALSE(exe.empty());
  EXPECT_TRUE(stdfs::is_regular_file(exe));
}

// Every writer, seen as "write something to this path".
struct Writer {
  const char* name;
  // The bool is the reporting flag. Table entries whose function has no such parameter ignore it.
  std::function<bool(const std::string&, bool)> write;
};

// The byte array is static so that the lambda can use it without a capture and after this function
// has returned. Each entry reduces its function's result to a bool; the one that returns a byte
// count is compared with 3. A writer added here is covered by both tests that loop over the table.
std::vector<Writer> all_writers() {
  static const uint8_t bytes[] = {1, 2, 3};
  return {
      {"write_bin", [](const std::string& p, bool r) { return fs::write_bin(bytes, sizeof bytes, p, r); }},
      {"write_yaml",
       [](const std::string& p, bool r) { return fs::write_yaml(p, YAML::Load("{a: 1, b: [x, y]}"), r); }},
      {"fs::write_json", [](const std::string& p, bool r) { return fs::write_json(p, {{"k", 1}}, r); }},
      {"json::write_json", [](const std::string& p, bool) { return tvx::wox::json::write_json(p, {{"k", 1}}); }},
      {"fs_append_bytes_into",
       [](const std::string& p, bool) { return fs::fs_append_bytes_into(p, {1, 2, 3}) == 3; }},
  };
}

TEST(FsWriters, SucceedOnWritableFileAndReplaceIt) {
  TempDir tmp;
  for (const auto& w : all_writers()) {
    SCOPED_TRACE(w.name);
    const auto path = (tmp / "out").string();
    // The old contents are longer than anything the writers produce, and no payload contains a
    // 'z'. A writer that overwrote the start without truncating would leave a tail of them.
    write_file(path, std::string(4096, 'z'));
    EXPECT_TRUE(w.write(path, true));
    EXPECT_EQ(read_file(path).find('z'), std::string::npos) << "old contents left behind";
  }
}

TEST(FsWriters, FailWhenTheFileCannotBeOpenedOrWritten) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  // Root may write anywhere, but not below a regular file; /dev/full opens and
  // then refuses every write.
  const std::vector<std::string> bad_paths = {(tmp / "plain/out").string(), "/dev/full"};
  // With buffered output, a payload this small is refused by /dev/full only at flush or close, so
  // a writer has to check its result after that point and not just after opening.
  for (const auto& w : all_writers()) {
    for (const auto& path : bad_paths) {
      SCOPED_TRACE(std::string(w.name) + " " + path);
      EXPECT_FALSE(w.write(path, true));
    }
  }
}

TEST(FsWriters, FailureMessagesFollowReportError) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  const auto path = (tmp / "plain/out").string();
  const uint8_t byte = 7;
  {
    CerrCapture err;
    EXPECT_FALSE(fs::write_bin(&byte, 1, path, true));
    EXPECT_THAT(err.text(), HasSubstr("[fs] error writing file : path= " + path + "\n"));
  }
  {
    CerrCapture err;
    EXPECT_FALSE(fs::write_json("/dev/full", {{"k", 1}}, false));
    EXPECT_THAT(err.text(), HasSubstr("W:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("unable to write file : path= /dev/full\n"));
  }
}

// Both JSON writers must give the same text, without a newline at the end.
TEST(FsJson, WriteJsonIndentsByTwoAndRefusesEmptyValues) {
  TempDir tmp;
  const auto path = (tmp / "doc.json").string();
  EXPECT_TRUE(fs::write_json(path, {{"k", 1}}, true));
  EXPECT_EQ(read_file(path), "{\n  \"k\": 1\n}");

  const auto path2 = (tmp / "doc2.json").string();
  EXPECT_TRUE(tvx::wox::json::write_json(path2, {{"k", 1}}));
  EXPECT_EQ(read_file(path2), read_file(path));

  // One capture spans all three values and both writers. Refusing an empty value is silent, and no
  // file may be created for it.
  CerrCapture err;
  for (const auto& empty : {nlohmann::json(), nlohmann::json::object(), nlohmann::json::array()}) {
    const auto p = (tmp / "empty.json").string();
    EXPECT_FALSE(fs::write_json(p, empty, true));
    EXPECT_FALSE(tvx::wox::json::write_json(p, empty));
    EXPECT_FALSE(stdfs::exists(p));
  }
  EXPECT_EQ(err.text(), "");
}

TEST(FsJson, InvalidUtf8ThrowsAndLeavesTheOldFile) {
  TempDir tmp;
  const auto path = (tmp / "doc.json").string();
  write_file(path, "{\"old\": true}");
  // The bytes 0xff and 0xfe never occur in UTF-8, so serialising this string throws.
  const nlohmann::json bad = {{"k", std::string("\xff\xfe")}};
  // The exception reaches the caller instead of becoming false. Serialising has to finish before
  // the target is opened, since opening truncates it and the old document would be lost.
  EXPECT_THROW(fs::write_json(path, bad, true), nlohmann::json::type_error);
  EXPECT_THROW(tvx::wox::json::write_json(path, bad), nlohmann::json::type_error);
  EXPECT_EQ(read_file(path), "{\"old\": true}");
}

TEST(FsJson, RoundTripThroughBothReaders) {
  TempDir tmp;
  const auto path = (tmp / "doc.json").string();
  // Mixes integer, fraction, null, boolean, negative and nested values with a non-ASCII string, so
  // a reader or writer that loses a type shows up in the comparison.
  const nlohmann::json doc = {{"name", "caf\xc3\xa9"}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"a", -7}}}};
  ASSERT_TRUE(fs::write_json(path, doc, true));
  EXPECT_THAT(read_file(path), HasSubstr("caf\xc3\xa9"));  // not escaped
  EXPECT_EQ(fs::read_json(path, true), doc);
  EXPECT_EQ(tvx::wox::json::read_json(path), doc);
}

// The two readers differ on a missing file: fs::read_json reports it and returns a null value,
// json::read_json throws. Malformed text makes both throw, so callers of fs::read_json need the
// null check and a handler.
TEST(FsJson, ReadFailures) {
  TempDir tmp;
  const auto missing = (tmp / "missing.json").string();
  {
    CerrCapture err;
    EXPECT_TRUE(fs::read_json(missing, true).is_null());
    EXPECT_THAT(err.text(), HasSubstr("error reading file : path= " + missing));
  }
  {
    CerrCapture err;
    EXPECT_TRUE(fs::read_json(missing, false).is_null());
    EXPECT_THAT(err.text(), HasSubstr("unable to read file : path= " + missing));
  }
  EXPECT_THROW(tvx::wox::json::read_json(missing), nlohmann::json::parse_error);

  const auto bad = (tmp / "bad.json").string();
  // Neither the comment nor the trailing comma is valid in strict JSON.
  write_file(bad, "{\"a\": 1, // comment\n}");
  EXPECT_THROW(fs::read_json(bad, true), nlohmann::json::parse_error);
  EXPECT_THROW(tvx::wox::json::read_json(bad), nlohmann::json::parse_error);
}

TEST(FsYaml, RoundTrip) {
  TempDir tmp;
  const auto path = (tmp / "conf.yaml").string();
  YAML::Node node;
  node["logging"]["level"] = "info";
  node["ports"].push_back(80);
  node["ports"].push_back(443);
  node["name"] = "a: b";  // needs quoting
  ASSERT_TRUE(fs::write_yaml(path, node, true));

  const auto back = fs::read_yaml(path, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["logging"]["level"].as<std::string>(), "info");
  EXPECT_EQ((*back)["ports"][1].as<int>(), 443);
  EXPECT_EQ((*back)["name"].as<std::string>(), "a: b");
  // In yaml-cpp, == on nodes tests identity and not content, so the dumped texts are compared.
  EXPECT_EQ(YAML::Dump(*back), YAML::Dump(node));
}

// A missing file gives an empty optional, and with the flag false nothing is printed, unlike
// read_json. Text that can't be parsed throws whatever the file's state on disk.
TEST(FsYaml, ReadFailures) {
  TempDir tmp;
  const auto missing = (tmp / "missing.yaml").string();
  {
    CerrCapture err;
    EXPECT_FALSE(fs::read_yaml(missing, true).has_value());
    EXPECT_THAT(err.text(), HasSubstr("error reading yaml file : "));
  }
  {
    CerrCapture err;
    EXPECT_FALSE(fs::read_yaml(missing, false).has_value());
    EXPECT_EQ(err.text(), "");
  }
  const auto bad = (tmp / "bad.yaml").string();
  write_file(bad, "a: [1, 2\n");
  EXPECT_THROW(fs::read_yaml(bad, true), YAML::ParserException);
}

TEST(FsLines, NumLines) {
  struct Case {
    const char* content;
    uint32_t lines;
  };
  // A newline ends a line instead of starting one: "a\nb\n" counts 2, just like "a\nb", whose last
  // line has no newline. Empty lines count too, so "a\n\nb" gives 3.
  const Case cases[] = {{"", 0}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"a\n\nb", 3}};
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(tmp / "t.txt", c.content);
    EXPECT_EQ(fs::num_lines((tmp / "t.txt").string(), true), c.lines);
  }
  CerrCapture err;
  // The count is 0 for a missing file as well as for an empty one; the message is what tells them
  // apart.
  EXPECT_EQ(fs::num_lines((tmp / "missing").string(), false), 0u);
  EXPECT_THAT(err.text(), HasSubstr("unable to read file : path="));
}

TEST(FsBytes, WriteBinAndReadBackKeepEveryByte) {
  TempDir tmp;
  const auto path = (tmp / "blob.bin").string();
  std::vector<uint8_t> data(70000);
  // The cast keeps the low 8 bits: i = 37 gives 259, stored as 3. Since 7 is odd, the sequence
  // runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  data[10] = 0;
  data[11] = '\n';
  ASSERT_TRUE(fs::write_bin(data.data(), data.size(), path, true));

  // Starts with unrelated bytes to prove that reading replaces the vector's contents instead of
  // appending to them.
  std::vector<uint8_t> back(5, 0xaa);
  fs::fs_read_bytes_into(path, back);
  EXPECT_EQ(back, data);

  // A null pointer is accepted with size 0. The write truncates the 70000-byte file, and reading
  // it back must clear the vector.
  ASSERT_TRUE(fs::write_bin(nullptr, 0, path, true));  // empty file
  fs::fs_read_bytes_into(path, back);
  EXPECT_THAT(back, IsEmpty());
}

TEST(FsBytes, ReadIntoLeavesVectorOnFailure) {
  TempDir tmp;
  const std::vector<uint8_t> before = {1, 2, 3};
  // On Linux a directory can be opened read-only although reading it fails, so a reader that
  // checks the open alone would miss this case.
  for (const auto& p : {tmp / "missing", tmp.path()}) {  // a directory has no readable contents
    SCOPED_TRACE(p.string());
    CerrCapture err;
    auto v = before;
    fs::fs_read_bytes_into(p, v);
    EXPECT_EQ(v, before);
    EXPECT_THAT(err.text(), HasSubstr("[fs] cannot open file \"" + p.string() + "\""));
  }
}

// Despite its name, the function truncates: 100 old bytes become exactly the 10 new ones (0x5a is
// 'Z'). It returns the number of bytes written, or -1 on failure, and does not create missing
// parent directories.
TEST(FsBytes, AppendBytesReplacesTheFile) {
  TempDir tmp;
  const auto path = tmp / "f.bin";
  write_file(path, std::string(100, 'x'));
  const std::vector<uint8_t> ten(10, 0x5a);
  EXPECT_EQ(fs::fs_append_bytes_into(path, ten), 10);
  EXPECT_EQ(read_file(path), std::string(10, 'Z'));

  EXPECT_EQ(fs::fs_append_bytes_into(tmp / "no/such/dir/f.bin", ten), -1);
}

// Each line is searched on its own, so ^ and $ match at the ends of any line, and a match may lie
// anywhere within it.
TEST(FsSearch, SinglePattern) {
  TempDir tmp;
  const auto path = (tmp / "log.txt").string();
  write_file(path, "first line\nerror: code 42\nlast\n");
  EXPECT_TRUE(fs::regex_search(path, "code [0-9]+", true));
  EXPECT_TRUE(fs::regex_search(path, "^last$", true));
  EXPECT_FALSE(fs::regex_search(path, "first line\\nerror", true));  // per line, not across lines
  EXPECT_FALSE(fs::regex_search(path, "missing", true));

  CerrCapture err;
  // The pattern would match any line, so false can come only from the missing file.
  EXPECT_FALSE(fs::regex_search((tmp / "none").string(), ".*", true));
  EXPECT_THAT(err.text(), HasSubstr("error reading file : path="));
}

// Results follow the order of the patterns, not of the lines: "abc" is found on the second line
// and "x+" on the first, and both positions are true. A missing file still gives one false per
// pattern, so the result can be indexed like the list.
TEST(FsSearch, PatternList) {
  TempDir tmp;
  const auto path = (tmp / "log.txt").string();
  write_file(path, "xx\nzabcz\nq\n");
  EXPECT_EQ(fs::regex_search(path, std::vector<std::string>{"abc", "x+"}, true), (std::vector<bool>{true, true}));
  EXPECT_EQ(fs::regex_search(path, std::vector<std::string>{"nope", "^q$", "b"}, true),
            (std::vector<bool>{false, true, true}));

  {
    CerrCapture err;
    EXPECT_THAT(fs::regex_search(path, std::vector<std::string>{}, false), IsEmpty());
    EXPECT_THAT(err.text(), HasSubstr("W:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("empty search list : regex_str_list= []"));
  }
  {
    CerrCapture err;
    EXPECT_EQ(fs::regex_search((tmp / "none").string(), std::vector<std::string>{"a", "b"}, false),
              (std::vector<bool>{false, false}));
    EXPECT_THAT(err.text(), HasSubstr("unable to read file : path="));
  }
}

TEST(FsSearch, FindFilesMatchesWholePathsInTheContainingDirectory) {
  TempDir tmp;
  // The expected paths are compared as complete strings, so links in the temporary directory's own
  // path are resolved first.
  const auto d = stdfs::canonical(tmp.path());
  for (const char* name : {"f.txt", "g.txt", "h.log"}) write_file(d / name, "");
  stdfs::create_directory(d / "sub.txt.d");
  write_file(d / "sub.txt.d" / "deep.txt", "");

  std::vector<std::string> out;
  // The first argument names a file, and its containing directory is scanned. The scan does not
  // descend, so deep.txt is absent although its path would match.
  fs::find_files((d / "f.txt").string(), out, std::regex(".*\\.txt"));
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{(d / "f.txt").string(), (d / "g.txt").string()}));

  out.clear();
  // The pattern has to match the full path, so a bare file name finds nothing.
  fs::find_files((d / "f.txt").string(), out, std::regex("f\\.txt"));
  EXPECT_THAT(out, IsEmpty());

  // A trailing separator names the directory itself; results are appended.
  out = {"kept"};
  fs::find_files((d / "sub.txt.d").string() + "/", out, std::regex(".*"));
  EXPECT_EQ(out, (std::vector<std::string>{"kept", (d / "sub.txt.d" / "deep.txt").string()}));

  // A missing directory throws here, where the other lookups return a value and report.
  EXPECT_THROW(fs::find_files((d / "nodir/x").string(), out, std::regex(".*")), stdfs::filesystem_error);
}

TEST(FsProc, CountsOpenDescriptors) {
  // Differences are compared because the test process already holds descriptors of its own. A
  // descriptor the count opens for itself would be in every reading and cancel out. No other
  // thread may open or close one in between.
  const uint32_t before = fs::current_process_count_all_open_fds();
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs::current_process_count_all_open_fds(), before + 1);
  ::close(fd);
  EXPECT_EQ(fs::current_process_count_all_open_fds(), before);
}
