// The tokenizer client against the stand-in service on 127.0.0.1.
#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CerrCapture.hpp"
#include "TempDir.hpp"
#include "TokenizerStandIn.hpp"
#include "utils/LLMPyClientTokenizer.hpp"

namespace {

using tvx::wox::modelrun::utils::LLMPyClientTokenizer;
using zel::testing::CerrCapture;
using zel::testing::TokenizerStandIn;
using ::testing::HasSubstr;

// Generous for a loaded machine; the slow-reply case uses its own short one.
constexpr std::chrono::milliseconds kTimeout{5000};

struct Tokenizer : ::testing::Test {
  TokenizerStandIn service;
  LLMPyClientTokenizer client{service.address(), "llama", "/tok/path", kTimeout};
  void SetUp() override { client.init(); }
};

// Bodies are compared as whole strings, so key order, spacing and number format are all pinned.
// The position of "command" moves with its neighbours: it follows "audio_path" but precedes
// "image_path".
TEST_F(Tokenizer, BodiesCarryTheirKeysInAscendingOrder) {
  zel::testing::TempDir dir;
  {
    // The temporary stream closes at the end of this statement, so both bytes are in the file
    // before the client is given its path.
    std::ofstream(dir / "f.bin", std::ios::binary) << "ab";
  }
  const std::string file = (dir / "f.bin").string();

  EXPECT_EQ(client.encode("hi", false), (std::vector<int32_t>{'h', 'i'}));
  EXPECT_EQ(service.last_body(),
            R"({"command":"encode","path_to_llm_tokenizer":"/tok/path","text":"hi","type":"llama"})");
  client.encode("hi", true);
  EXPECT_EQ(service.last_body(),
            R"({"command":"encode_without_chat_template","path_to_llm_tokenizer":"/tok/path","text":"hi","type":"llama"})");
  EXPECT_EQ(client.decode({104, 105}), "hi");
  EXPECT_EQ(service.last_body(), R"({"command":"decode","path_to_llm_tokenizer":"/tok/path","tokens":[104,105],"type":"llama"})");
  EXPECT_EQ(client.decode({}), "");
  EXPECT_EQ(service.last_body(), R"({"command":"decode","path_to_llm_tokenizer":"/tok/path","tokens":[],"type":"llama"})");
  EXPECT_EQ(client.get_pixels(file), (std::vector<uint8_t>{'a', 'b'}));
  // The path is spliced in unescaped, so the comparison holds only while it has no character that
  // JSON escapes.
  EXPECT_EQ(service.last_body(), R"({"command":"get_pixels","image_path":")" + file + R"(","type":"llama"})");
  // The second list is the first one reversed, so swapped results would fail here.
  EXPECT_EQ(client.process_audio(file), (std::vector<std::vector<uint8_t>>{{'a', 'b'}, {'b', 'a'}}));
  EXPECT_EQ(service.last_body(), R"({"audio_path":")" + file + R"(","command":"process_audio","type":"llama"})");
}

TEST_F(Tokenizer, TextOutsideAsciiTravelsAsUtf8Bytes) {
  const std::string prompt = "caf\xc3\xa9 \"q\"";
  EXPECT_EQ(client.encode(prompt, false).size(), prompt.size());
  EXPECT_THAT(service.last_body(), HasSubstr("\"text\":\"caf\xc3\xa9 \\\"q\\\"\""));
}

TEST_F(Tokenizer, ReplyValuesAreConvertedByTheirKind) {
  // Fractions are cut toward zero, so -2.5 gives -2 and not -3; booleans become 1 and 0.
  service.set_reply(R"({"tokens":[5.9,-2.5,true,false,7]})");
  EXPECT_EQ(client.encode("x", false), (std::vector<int32_t>{5, -2, 1, 0, 7}));
  // Two empty arrays still give two inner vectors, not an empty outer one.
  service.set_reply(R"({"audio_embd":[],"audio_embd_scales":[]})");
  EXPECT_EQ(client.process_audio("a.wav"), (std::vector<std::vector<uint8_t>>{{}, {}}));
}

TEST_F(Tokenizer, MalformedRepliesThrowTheJsonLibrarysErrors) {
  struct Case {
    const char* reply;
    std::function<void(LLMPyClientTokenizer&)> call;
    const char* what;
  };
  const auto encode = [](LLMPyClientTokenizer& c) { c.encode("x", false); };
  const auto decode = [](LLMPyClientTokenizer& c) { c.decode({1}); };
  const auto pixels = [](LLMPyClientTokenizer& c) { c.get_pixels("p.png"); };
  const auto audio = [](LLMPyClientTokenizer& c) { c.process_audio("a.wav"); };
  // Numbers are checked against the element type: 1e20 does not fit int32_t, and 256.5 is above
  // 255 even with its fraction cut.
  const Case cases[] = {
      {R"({"decoded_text":5})", decode, "type must be string, but is number"},
      {R"({"tokens":["5"]})", encode, "type must be number, but is string"},
      {R"({"pixels":[null]})", pixels, "type must be number, but is null"},
      {R"({"tokens":{"a":1}})", encode, "type must be array, but is object"},
      {R"({"other":[]})", encode, "key 'tokens' not found"},
      {R"({"audio_embd":[1]})", audio, "key 'audio_embd_scales' not found"},
      {R"({"tokens":[1e20]})", encode, "out of range"},
      {R"({"pixels":[256.5]})", pixels, "out of range"},
      {"not json", encode, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    service.set_reply(std::string(c.reply));
    try {
      c.call(client);
      // Unlike FAIL, this does not return from the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.what));
    }
  }
}

TEST_F(Tokenizer, AStatusOtherThan200IsAFailure) {
  // 201 is a success code in HTTP, yet the client accepts 200 alone.
  service.set_status(201);
  CerrCapture err;
  try {
    client.encode("x", false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to Python server or invalid response");
  }
  EXPECT_EQ(err.text(), "Error: Unable to connect to Python server or invalid response!\n");
}

TEST_F(Tokenizer, ASlowReplyEndsInTheTimeOut) {
  // The reply comes after 1500 ms, past this client's 200 ms but well within the fixture client's
  // 5000 ms, hence a second client.
  LLMPyClientTokenizer impatient(service.address(), "llama", "/tok/path", std::chrono::milliseconds(200));
  impatient.init();
  service.set_delay(std::chrono::milliseconds(1500));
  CerrCapture err;
  EXPECT_THROW(impatient.decode({1}), std::runtime_error);
  EXPECT_THAT(err.text(), HasSubstr("Unable to connect"));
}

TEST_F(Tokenizer, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
  // The byte ff never occurs in UTF-8, and c3 below is a lead byte without its continuation. The
  // empty body list shows that the error came before any request.
  EXPECT_THROW(client.encode("bad \xff byte", false), nlohmann::json::type_error);
  EXPECT_THROW(client.get_pixels("\xc3"), nlohmann::json::type_error);
  EXPECT_TRUE(service.bodies().empty());
}

TEST(TokenizerClient, ACallBeforeInitThrows) {
  LLMPyClientTokenizer client("127.0.0.1:1", "m", "p");
  try {
    client.encode("x", false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text matters because a failed connection is a std::runtime_error too.
    EXPECT_STREQ(e.what(), "HTTP client not initialized. Call init() first.");
  }
}

TEST(TokenizerClient, ServiceAddresses) {
  struct Case {
    const char* address;
    const char* host;
    int port;
    const char* warning;  // part of the log, or "" for none
  };
  // Without a colon both host and port fall back to defaults. The port is read as std::stoi does
  // it: leading space is skipped and trailing text ignored, so "8081x" gives 8081.
  const Case cases[] = {
      {"10.0.0.5:9000", "10.0.0.5", 9000, "prompts travel unencrypted"},
      {"tokenizer-host", "127.0.0.1", 8080, "invalid token ip address"},
      {"127.0.0.1:8081x", "127.0.0.1", 8081, ""},
      {"localhost: 8082", "localhost", 8082, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    LLMPyClientTokenizer client(c.address, "m", "p");
    // Capture starts after construction, so only what init writes is judged.
    CerrCapture err;
    client.init();
    EXPECT_EQ(client.host(), c.host);
    EXPECT_EQ(client.port(), c.port);
    if (*c.warning) {
      EXPECT_THAT(err.text(), HasSubstr(c.warning));
    } else {
      EXPECT_EQ(err.text(), "");
    }
  }
}

TEST(TokenizerClient, PortPartsThatAreNoNumberThrowFromInit) {
  struct Case {
    const char* address;
    bool out_of_range;
  };
  // An empty or non-numeric port is an invalid argument, while 99999999999 is numeric but too
  // large for int.
  for (const Case& c : {Case{"127.0.0.1:", false}, Case{"127.0.0.1:x80", false}, Case{"h:99999999999", true}}) {
    SCOPED_TRACE(c.address);
    LLMPyClientTokenizer client(c.address, "m", "p");
    try {
      client.init();
      FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    }
    // After a failed init the client still refuses calls. The stoi exceptions are logic errors, so
    // they could not satisfy this check.
    EXPECT_THROW(client.decode({}), std::runtime_error);
  }
}

}  // namespace
