/*
 * Follows a model record from YAML decoding through the command-line overlay and validation to
 * encoding. decode_model picks a decoder by application name and returns the common record, so one
 * table can compare the applications through the one-line texts of summary() and flags(). The
 * decoders leave app_type empty, yet overlay, validation and encoding depend on it, so those tests
 * set it themselves or take a record from the workspace. Refused records are validated in a child
 * process because a failure ends the program; accepted ones are validated in place, since
 * validation also fills in counts, paths and the input stream.
 */
#include "config/ModelParameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ConfigTestSupport.hpp"
#include "config/YamlRead.hpp"

namespace {

using namespace config_test;
using cfg::ModelParameters;
using ::testing::HasSubstr;

// Decodes one model entry with the decoder of `app`.
ModelParameters decode_model(const std::string& app, const std::string& text) {
  // Each record type has its own YAML conversion; the return turns the result into the common
  // record, which is what the tests compare.
  if (app == "sync") return decode<cfg::SyncAppModelParameters>(text);
  if (app == "async") return decode<cfg::AsyncAppModelParameters>(text);
  if (app == "async_parallel") return decode<cfg::AsyncParallelAppModelParameters>(text);
  if (app == "factory_test") return decode<cfg::FactoryTestAppModelParameters>(text);
  // The fallback for a name not listed above, so a further application needs a line of its own or
  // it is decoded as llm.
  return decode<cfg::LLMAppModelParameters>(text);
}

TEST(ModelParametersTest, DefaultsOfARecordThatNoDecoderFilled) {
  const ModelParameters m;
  // The paths start as "<>", which means not given and differs from an empty path. The decoders
  // replace it with "" for an absent key, so "<>" shows that no decoder has run.
  EXPECT_EQ(summary(m), "name= path= in=<> gold=<> out=<> b=1 i=1 d=10 irt=512 irs=100 ts=0 tt=0 ep=");
  EXPECT_EQ(m.app_type, "");
  EXPECT_EQ(flags(m), "0000");
  // Decoding does not need the stream; validation creates it from the paths.
  EXPECT_EQ(m.input_stream, nullptr);
  EXPECT_EQ(m.tokenizer_ip, "127.0.0.1:8080");
  // The llm decoder uses 1.0 for an absent top_k, so this 0.0 marks a record that it did not fill.
  EXPECT_EQ(m.top_k, 0.0);
  EXPECT_EQ(m.sampling_type, 1);
  EXPECT_EQ(m.seed, 42.0);
  EXPECT_EQ(m.repeat_penalty, 1.0);
  EXPECT_EQ(m.repeat_last_n, 32.0);
  EXPECT_EQ(m.whisper_language_code, 50259);
  EXPECT_EQ(m.max_token_number, -1);
}

TEST(ModelParametersTest, SetDefaultKeepsTypeAndStream) {
  ModelParameters m;
  m.app_type = "async";
  // Any stream will do here; what counts is that the same object is still there after the reset.
  m.input_stream = std::make_shared<cfg::DirectoryStream>("i", "g");
  m.name = "x";
  m.run_once_and_for_all = true;
  m.ep_list = {"1"};
  m.top_k = 3;
  m.tokenizer_ip = "";
  // A second owner keeps the object alive, so the comparison after the reset is with the very same
  // stream.
  const auto stream = m.input_stream;
  m.set_default();
  EXPECT_EQ(m.app_type, "async");
  EXPECT_EQ(m.input_stream, stream);
  // Compares with a fresh record, so the check stays right when a default changes. The fields
  // outside the summary are checked one by one below.
  EXPECT_EQ(summary(m), summary(ModelParameters()));
  EXPECT_EQ(flags(m), "0000");
  EXPECT_EQ(m.top_k, 0.0);
  EXPECT_EQ(m.tokenizer_ip, "127.0.0.1:8080");
}

// An absent key does not always give the record's default: each decoder has its own value for the
// keys it reads, and the keys it does not read stay untouched.
TEST(ModelParametersTest, EachDecoderReadsItsKeysWithItsAbsentValues) {
  // One text holds the keys of several applications, so the differing results show which keys each
  // decoder takes. The null inside ep_list must vanish, giving "0,2".
  const std::string all_keys =
      "{name: a, path: p, input_path: i, golden_output_path: g, output_path: o, batch_size: 4, iterations: 7,"
      " duration: 20, inflight_request_threshold: 8, inflight_req_sleep_time: 3, infer_thermal_runaway_sleep: 5,"
      " infer_thermal_runaway_temp: 90, ep_list: [0, ~, 2], unknown_key: x}";
  const std::string nulls =
      "{name: a, path: p, input_path: ~, golden_output_path: ~, output_path: ~, batch_size: ~, iterations: ~,"
      " duration: ~, inflight_request_threshold: ~, inflight_req_sleep_time: ~, infer_thermal_runaway_sleep: ~,"
      " infer_thermal_runaway_temp: ~, ep_list: ~}";
  // For sync an absent iterations becomes 0, while batch_size is not read and stays 1. async reads
  // both and gives b=0 i=0; validation later turns these zeros into working counts. async_parallel
  // reads neither, so both stay 1. factory_test skips the two thermal keys, so they stay 0 even
  // when the text gives them.
  const struct {
    const char* app;
    std::string text;
    // The whole summary is compared, so a key that lands in the wrong field is noticed as well.
    const char* expected;
  } cases[] = {
      // absent: keys a decoder does not read keep the record defaults
      {"sync", "{name: a, path: p}", "name=a path=p in= gold= out= b=1 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async", "{name: a, path: p}", "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async_parallel", "{name: a, path: p}",
       "name=a path=p in= gold= out= b=1 i=1 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"factory_test", "{name: a, path: p}",
       "name=a path=p in= gold= out= b=1 i=1 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"llm", "{name: a, path: p}", "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      // null reads as absent
      {"sync", nulls, "name=a path=p in= gold= out= b=1 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async", nulls, "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async_parallel", nulls, "name=a path=p in= gold= out= b=1 i=1 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"llm", nulls, "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      // present: each decoder takes only its own keys; null list elements are skipped
      {"sync", all_keys, "name=a path=p in=i gold=g out=o b=1 i=7 d=10 irt=512 irs=100 ts=5 tt=90 ep=0,2"},
      {"async", all_keys, "name=a path=p in=i gold=g out=o b=4 i=7 d=10 irt=512 irs=100 ts=5 tt=90 ep=0,2"},
      {"async_parallel", all_keys, "name=a path=p in=i gold=g out=o b=1 i=1 d=20 irt=8 irs=3 ts=5 tt=90 ep=0,2"},
      {"factory_test", all_keys, "name=a path=p in=i gold=g out=o b=1 i=1 d=20 irt=8 irs=3 ts=0 tt=0 ep=0,2"},
      {"llm", all_keys, "name=a path=p in=i gold=g out=o b=4 i=7 d=10 irt=512 irs=100 ts=5 tt=90 ep=0,2"},
      // the signed reads keep a negative value (a count of iterations is never one)
      {"llm", "{name: a, path: p, batch_size: -2}",
       "name=a path=p in= gold= out= b=-2 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      // anything but a sequence in place of ep_list adds nothing
      {"sync", "{name: a, path: p, ep_list: 3}", "name=a path=p in= gold= out= b=1 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async", "{name: a, path: p, ep_list: {x: 1}}",
       "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep="},
      {"async", "{name: a, path: p, ep_list: [all]}",
       "name=a path=p in= gold= out= b=0 i=0 d=10 irt=512 irs=100 ts=0 tt=0 ep=all"},
      // the largest values that fit their fields
      {"async", "{name: a, path: p, batch_size: 2147483647, infer_thermal_runaway_temp: 4294967295}",
       "name=a path=p in= gold= out= b=2147483647 i=0 d=10 irt=512 irs=100 ts=0 tt=4294967295 ep="},
  };
  for (const auto& c : cases) {
    // The same text is used with several applications, so both are needed to identify a row.
    SCOPED_TRACE(std::string(c.app) + " " + c.text);
    const ModelParameters m = decode_model(c.app, c.text);
    EXPECT_EQ(summary(m), c.expected);
    // The application record sets these, never the entry itself.
    EXPECT_EQ(m.app_type, "");
    EXPECT_EQ(flags(m), "0000");
  }
}

TEST(ModelParametersTest, DecodingErrors) {
  // Recognised by its text, the one yaml-cpp uses when a required key is not there.
  const auto invalid_node = [](const YAML::Exception& e) { return std::string(e.what()).find("invalid node") != std::string::npos; };
  // A failed conversion throws a type of its own for each target type, all derived from
  // BadConversion, so one cast covers them. Casting the pointer gives null for other exceptions
  // and does not throw.
  const auto bad_conversion = [](const YAML::Exception& e) { return dynamic_cast<const YAML::BadConversion*>(&e) != nullptr; };
  // A count that is no whole number names its key and value.
  const auto not_a_count = [](const char* key, const char* value) {
    return [key, value](const YAML::Exception& e) {
      return dynamic_cast<const tvx::wox::modelrun::config::yaml::NotACount*>(&e) != nullptr &&
             std::string(e.what()).find(std::string("value \"") + value + "\" of key \"" + key + "\"") !=
                 std::string::npos;
    };
  };
  // The type alone would not show which key was too large, so the quoted key must be in the text
  // too.
  const auto out_of_range = [](const char* key) {
    return [key](const YAML::Exception& e) {
      return dynamic_cast<const tvx::wox::modelrun::config::yaml::ValueOutOfRange*>(&e) != nullptr &&
             std::string(e.what()).find(std::string("\"") + key + "\"") != std::string::npos;
    };
  };
  // The wide values are chosen so that cutting them to 32 bits would go unnoticed: 4294967297
  // would become 1, 4294967306 would become 10 and 4294967808 would become 512, the record
  // defaults of their fields. 2147483648 is the first value above a signed 32-bit field, and
  // 4294967296 the first above an unsigned one.
  const struct {
    const char* app;
    const char* text;
    // Some checks capture a key and others capture nothing, so a common function type is needed to
    // hold both.
    std::function<bool(const YAML::Exception&)> expected;
  } cases[] = {
      {"sync", "{path: p}", invalid_node},
      {"async_parallel", "{name: a}", invalid_node},
      // the language model's own path does not stand in for "path"
      {"llm", "{name: a, llm_model_path: m}", invalid_node},
      {"sync", "[a, b]", bad_conversion},
      {"factory_test", "~", bad_conversion},
      {"sync", "{name: a, path: p, iterations: abc}", not_a_count("iterations", "abc")},
      {"sync", "{name: a, path: p, iterations: -3}", not_a_count("iterations", "-3")},
      {"llm", "{name: a, path: p, iterations: -3}", not_a_count("iterations", "-3")},
      {"sync", "{name: [x], path: p}", bad_conversion},
      {"async", "{name: a, path: p, batch_size: -1}", not_a_count("batch_size", "-1")},
      {"async_parallel", "{name: a, path: p, duration: -5}", not_a_count("duration", "-5")},
      {"sync", "{name: a, path: p, infer_thermal_runaway_sleep: -1}", not_a_count("infer_thermal_runaway_sleep", "-1")},
      {"llm", "{name: a, path: p, top_k: high}", bad_conversion},
      {"llm", "{name: a, path: p, pre_post_on_mcp: maybe}", bad_conversion},
      // values too wide for their fields fail instead of keeping their low bits
      {"async", "{name: a, path: p, batch_size: 2147483648}", out_of_range("batch_size")},
      {"async", "{name: a, path: p, iterations: 4294967297}", out_of_range("iterations")},
      {"async_parallel", "{name: a, path: p, duration: 4294967306}", out_of_range("duration")},
      {"factory_test", "{name: a, path: p, inflight_request_threshold: 4294967808}",
       out_of_range("inflight_request_threshold")},
      {"async_parallel", "{name: a, path: p, inflight_req_sleep_time: 2147483648}",
       out_of_range("inflight_req_sleep_time")},
      {"sync", "{name: a, path: p, infer_thermal_runaway_temp: 4294967296}", out_of_range("infer_thermal_runaway_temp")},
      {"llm", "{name: a, path: p, infer_thermal_runaway_sleep: 4294967296}",
       out_of_range("infer_thermal_runaway_sleep")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.text);
    try {
      // The result is dropped; just the exception matters.
      decode_model(c.app, c.text);
      // Reached when no exception came. It records a failure without leaving the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const YAML::Exception& e) {
      EXPECT_TRUE(c.expected(e)) << e.what();
    }
  }
}

TEST(ModelParametersTest, LlmDecoderReadsTheLanguageModelKeys) {
  // Just the required keys are given, so the values below are the decoder's own for absent keys.
  const ModelParameters absent = decode_model("llm", "{name: a, path: p}");
  EXPECT_EQ(absent.tokenizer_ip, "");  // not the record default
  EXPECT_EQ(absent.top_k, 1.0);        // not the record default 0.0
  EXPECT_EQ(absent.sampling_type, 1);
  EXPECT_EQ(absent.seed, 42.0);
  EXPECT_EQ(absent.repeat_last_n, 32.0);
  EXPECT_EQ(absent.repeat_penalty, 1.0);
  EXPECT_EQ(absent.whisper_language_code, 50259);
  // For these four, -1 stands for an absent key; 0 has to stay usable as a real id, as
  // pad_token_id shows below.
  for (int32_t v : {absent.max_token_number, absent.eos_token_id, absent.bos_token_id, absent.pad_token_id})
    EXPECT_EQ(v, -1);
  // The given path "p" is not copied into the language model's own path.
  EXPECT_EQ(absent.llm_model_path, "");

  // Line breaks inside a flow map are plain white space, so the raw string is one map. Most values
  // differ from both the record's and the decoder's defaults, so a key that is not read shows up.
  const ModelParameters m = decode_model("llm", R"({
    name: a, path: p, input_path: i, tokenizer_path: tp, tokenizer_ip: "10.0.0.1:9000",
    llava_image_path: img, whisper_audio_path: wav, whisper_language_code: 50300, drafts_ref_path: d,
    embedding_lookup_scale: els, embedding_lookup: el, pre_post_on_mcp: true, prompt_pre_on_mcp: yes,
    prompt_post_on_mcp: false, token_pre_on_mcp: true, token_post_on_mcp: ~, max_token_number: 128,
    eos_token_id: -5, bos_token_id: 1, pad_token_id: 0, num_embeddings_per_token: 4, llm_model_path: lm,
    llm_input_path: li, llm_output_path: lo, llm_golden_output_path: lg, top_k: 40, top_p: 0.9,
    temperature: 0.7, repeat_penalty: 1.1, ngram_penalty: 0.5, repeat_last_n: 64, sampling_type: 2,
    seed: 7, dump_summary: true, disable_chat_template: true})");
  EXPECT_EQ(m.tokenizer_path, "tp");
  EXPECT_EQ(m.tokenizer_ip, "10.0.0.1:9000");
  EXPECT_EQ(m.llava_image_path, "img");
  EXPECT_EQ(m.whisper_audio_path, "wav");
  EXPECT_EQ(m.whisper_language_code, 50300);
  EXPECT_EQ(m.drafts_ref_path, "d");
  EXPECT_EQ(m.embedding_lookup_scale, "els");
  EXPECT_EQ(m.embedding_lookup, "el");
  // The five flags are compared in one go and in the order they are listed; "yes" reads as true,
  // and the null at the end as false.
  EXPECT_EQ(std::vector<bool>({m.pre_post_on_mcp, m.prompt_pre_on_mcp, m.prompt_post_on_mcp, m.token_pre_on_mcp,
                               m.token_post_on_mcp}),
            std::vector<bool>({true, true, false, true, false}));
  EXPECT_EQ(m.max_token_number, 128);
  // Ids are signed, and a negative value other than -1 is kept as given.
  EXPECT_EQ(m.eos_token_id, -5);
  EXPECT_EQ(m.bos_token_id, 1);
  EXPECT_EQ(m.pad_token_id, 0);
  EXPECT_EQ(m.num_embeddings_per_token, 4);
  EXPECT_EQ(m.llm_model_path, "lm");
  EXPECT_EQ(m.llm_input_path, "li");
  EXPECT_EQ(m.llm_output_path, "lo");
  EXPECT_EQ(m.llm_golden_output_path, "lg");
  // input_path and llm_input_path are separate fields, and neither fills in for the other.
  EXPECT_EQ(m.input_path, "i");
  EXPECT_EQ(m.top_k, 40.0);
  // Fractions such as 0.9 have no exact binary form, so they are compared with a small tolerance;
  // the whole numbers are compared exactly.
  EXPECT_DOUBLE_EQ(m.top_p, 0.9);
  EXPECT_DOUBLE_EQ(m.temperature, 0.7);
  EXPECT_DOUBLE_EQ(m.repeat_penalty, 1.1);
  EXPECT_DOUBLE_EQ(m.ngram_penalty, 0.5);
  EXPECT_EQ(m.repeat_last_n, 64.0);
  EXPECT_EQ(m.sampling_type, 2);
  EXPECT_EQ(m.seed, 7.0);
  EXPECT_TRUE(m.dump_summary);
  EXPECT_TRUE(m.disable_chat_template);

  // The other decoders leave the language-model fields at their defaults.
  const ModelParameters sync = decode_model("sync", "{name: a, path: p, tokenizer_ip: x, top_k: 3, llm_model_path: l}");
  EXPECT_EQ(sync.tokenizer_ip, "127.0.0.1:8080");
  EXPECT_EQ(sync.top_k, 0.0);
  EXPECT_EQ(sync.llm_model_path, "");
}

TEST(ModelParametersTest, ValidationMessages) {
  const Workspace ws;
  // A name in the workspace that is not created, used for the rows where a path does not exist.
  const std::string missing = ws.path("missing");
  // Each row breaks a valid record. Two rows break two fields at once and so fix the order: the
  // name is reported before the path, and the duration before the in-flight threshold.
  // run_once_and_for_all turns the optional input path into a required one, with messages of its
  // own.
  const struct {
    const char* app;
    // Changes the record in place before validation; the rows that put in the path above capture
    // it by reference.
    std::function<void(ModelParameters&)> change;
    std::string message;
  } cases[] = {
      {"sync", [](ModelParameters& m) { m.name.clear(); m.path.clear(); }, "[model_parameters] expected a model name"},
      {"sync", [](ModelParameters& m) { m.path.clear(); }, "[model_parameters] undeclared model ztm path for model=m"},
      {"async", [&](ModelParameters& m) { m.path = missing; },
       "[model_parameters] incorrect model ztm path=" + missing + " for model=m"},
      // a language model is checked by its own path, whatever "path" holds
      {"llm", [](ModelParameters& m) { m.llm_model_path.clear(); },
       "[model_parameters] undeclared llm model ztm path for model=m"},
      {"llm", [&](ModelParameters& m) { m.llm_model_path = missing; },
       "[model_parameters] incorrect model ztm path=" + missing + " for model=m"},
      {"sync", [](ModelParameters& m) { m.run_once_and_for_all = true; m.input_path.clear(); },
       "[model_parameters] input_path for model=m cannot be empty, when run_once_and_for_all is true"},
      {"sync", [&](ModelParameters& m) { m.run_once_and_for_all = true; m.input_path = missing; },
       "[model_parameters] input_path=" + missing + " for model=mhas to be an existing path, when run_once_and_for_all is true"},
      {"async", [&](ModelParameters& m) { m.input_path = missing; },
       "[model_parameters] incorrect input_path=" + missing + " for model=m"},
      {"async", [&](ModelParameters& m) { m.output_path = missing; },
       "[model_parameters] incorrect output_path=" + missing + " for model=m"},
      {"async", [&](ModelParameters& m) { m.golden_output_path = missing; },
       "[model_parameters] incorrect golden_output_path=" + missing + " for model=m"},
      {"sync", [](ModelParameters& m) { m.ep_list.clear(); }, "[model_parameters] undeclared model ep_list for model=m"},
      {"async_parallel", [](ModelParameters& m) { m.duration = 0; m.inflight_request_threshold = 0; },
       "[model_parameters] model duration : a non-zero positive number expected for model=m"},
      {"factory_test", [](ModelParameters& m) { m.inflight_request_threshold = -1; },
       "[model_parameters] model inflight_request_threshold : a non-zero positive number expected for model=m"},
      {"async_parallel", [](ModelParameters& m) { m.inflight_req_sleep_time = 0; },
       "[model_parameters] model inflight_req_sleep_time : a non-zero positive number expected for model=m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each row, so the damage of one row does not carry over to the next.
    ModelParameters m = ws.valid_model(c.app);
    c.change(m);
    // The child ends at the first error, so a row with two damaged fields still has to show a
    // single message.
    EXPECT_FAILS_WITH(m.validate(), c.message);
  }
}

// Validation does more than refuse: it replaces zero counts. This completes decoding, where an
// absent count becomes 0 for the applications that read it.
TEST(ModelParametersTest, ValidationCompletesTheRecord) {
  const Workspace ws;
  // sync turns iterations 0 into 32 but leaves the batch size at 0; async turns 0 and 0 into 8 and
  // 32. Counts already set are kept, even -3, because just zero counts as not set. The other
  // applications get no such values.
  const struct {
    const char* app;
    int32_t batch_in, iterations_in;
    int32_t batch_out, iterations_out;
  } cases[] = {
      {"sync", 0, 0, 0, 32},   {"sync", 0, 5, 0, 5},   {"sync", 0, -3, 0, -3},
      {"async", 0, 0, 8, 32},  {"async", 3, 4, 3, 4},  {"llm", 0, 0, 0, 0},
      {"async_parallel", 0, 0, 0, 0}, {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    ModelParameters m = ws.valid_model(c.app);
    m.batch_size = c.batch_in;
    m.iterations = c.iterations_in;
    // Runs in the test process because the changed record is needed afterwards; a refusal here
    // would end the whole test program.
    m.validate();
    EXPECT_EQ(m.batch_size, c.batch_out);
    EXPECT_EQ(m.iterations, c.iterations_out);
  }
  // Without an application type nothing is checked beyond the common fields.
  ModelParameters untyped = ws.valid_model("");
  // A duration of 0 is refused for async_parallel, but without a type that check does not run.
  untyped.duration = 0;
  untyped.validate();

  ModelParameters m = ws.valid_model("sync");
  m.validate();
  // The record holds the stream through its base type; the cast finds out whether it is the
  // directory kind and gives null if not.
  const auto* stream = dynamic_cast<const cfg::DirectoryStream*>(m.input_stream.get());
  // Has to stop the test, because the lines below read through the pointer.
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->stream_type, 0u);
  // The stream gets its own copy of the paths, taken from the checked record.
  EXPECT_EQ(stream->input_path, ws.path("in"));
  EXPECT_EQ(stream->golden_output_path, ws.path("golden"));
}

TEST(ModelParametersTest, PathsNotGivenAreCleared) {
  const Workspace ws;
  ModelParameters marked = ws.valid_model("sync");
  // The marker for a path not given has to be cleared before use, or "<>" would be taken for a
  // real directory name.
  marked.output_path = "<>";
  marked.golden_output_path = "<>";
  marked.validate();
  EXPECT_EQ(marked.output_path, "");
  EXPECT_EQ(marked.golden_output_path, "");
  EXPECT_EQ(marked.input_path, ws.path("in"));

  // Without inputs there is nothing to dump or compare, whatever the file says.
  for (const char* input : {"<>", ""}) {
    // The output paths are valid at this point, so finding them empty afterwards is the work of
    // the rule for an empty input.
    ModelParameters m = ws.valid_model("sync");
    m.input_path = input;
    ::testing::internal::CaptureStderr();
    m.validate();
    // Also ends the capture, which must happen before the next round: GoogleTest allows one
    // capture of standard error at a time.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("empty input_path for model= m , setting output_path and golden_output_path to none"));
    EXPECT_EQ(m.input_path, "");
    EXPECT_EQ(m.output_path, "");
    EXPECT_EQ(m.golden_output_path, "");
    // A stream is created even without inputs, so code using it can rely on it being there after
    // validation.
    ASSERT_NE(m.input_stream, nullptr);
    // This cast does not check the type at run time; it relies on validation creating a directory
    // stream, as the test before this one establishes.
    EXPECT_EQ(static_cast<const cfg::DirectoryStream&>(*m.input_stream).input_path, "");
  }
}

TEST(ModelParametersTest, CommandLineOverlay) {
  // Each value differs from the record default, so a field that the overlay resets by mistake
  // cannot look unchanged.
  ModelParameters file;
  file.name = "f";
  file.path = "fp";
  file.input_path = "fi";
  file.output_path = "fo";
  file.golden_output_path = "fg";
  file.ep_list = {"1", "2"};
  file.batch_size = 2;
  file.iterations = 3;
  file.duration = 20;
  file.inflight_request_threshold = 30;
  file.inflight_req_sleep_time = 40;
  file.infer_thermal_runaway_sleep = 50;
  file.infer_thermal_runaway_temp = 60;

  ModelParameters set;  // every field changed from its default
  set.name = "c";
  set.path = "cp";
  // An empty path differs from the default "<>" and so counts as given: it removes the file's
  // input path.
  set.input_path = "";
  set.output_path = "co";
  set.golden_output_path = "cg";
  set.ep_list = {"all"};
  set.batch_size = 7;
  set.iterations = 8;
  set.duration = 9;
  set.inflight_request_threshold = 11;
  set.inflight_req_sleep_time = 12;
  set.infer_thermal_runaway_sleep = 13;
  set.infer_thermal_runaway_temp = 14;
  // These three are set to show that the overlay leaves them alone, which the checks at the end of
  // the loop confirm.
  set.run_once_and_for_all = true;
  set.app_type = "other";
  set.top_k = 5;

  // Its counts are 1 and its duration 10, the plain defaults. They must not replace the file's 2,
  // 3 and 20.
  const ModelParameters unset;  // the command line's defaults: nothing counts
  ModelParameters zeros;  // counts of 0 are not taken; 0 for the in-flight settings is, for validation to refuse
  zeros.batch_size = zeros.iterations = 0;
  zeros.duration = zeros.inflight_request_threshold = zeros.inflight_req_sleep_time = 0;
  zeros.input_path = zeros.output_path = zeros.golden_output_path = "";  // an empty path is taken

  // The counts taken depend on the application. From the same command line, sync takes iterations
  // 8 but keeps batch size 2, async takes 7 and 8, async_parallel and factory_test take the
  // duration and the in-flight settings, and llm takes none of these. ep_list is replaced as a
  // whole, so "1,2" becomes "all" with no merging.
  const struct {
    const char* app;
    // A reference, so the three command-line records above must stay alive while the table is
    // used.
    const ModelParameters& cmdline;
    const char* expected;
  } cases[] = {
      // the default counts of a model named on the command line keep the file's
      {"sync", unset, "name=f path=fp in=fi gold=fg out=fo b=2 i=3 d=20 irt=30 irs=40 ts=50 tt=60 ep=1,2"},
      {"async", unset, "name=f path=fp in=fi gold=fg out=fo b=2 i=3 d=20 irt=30 irs=40 ts=50 tt=60 ep=1,2"},
      {"async_parallel", unset, "name=f path=fp in=fi gold=fg out=fo b=2 i=3 d=20 irt=30 irs=40 ts=50 tt=60 ep=1,2"},
      {"sync", set, "name=c path=cp in= gold=cg out=co b=2 i=8 d=20 irt=30 irs=40 ts=13 tt=14 ep=all"},
      {"async", set, "name=c path=cp in= gold=cg out=co b=7 i=8 d=20 irt=30 irs=40 ts=13 tt=14 ep=all"},
      {"async_parallel", set, "name=c path=cp in= gold=cg out=co b=2 i=3 d=9 irt=11 irs=12 ts=13 tt=14 ep=all"},
      {"factory_test", set, "name=c path=cp in= gold=cg out=co b=2 i=3 d=9 irt=11 irs=12 ts=13 tt=14 ep=all"},
      {"llm", set, "name=c path=cp in= gold=cg out=co b=2 i=3 d=20 irt=30 irs=40 ts=13 tt=14 ep=all"},
      {"factory_test", zeros, "name=f path=fp in= gold= out= b=2 i=3 d=0 irt=0 irs=0 ts=50 tt=60 ep=1,2"},
      {"async", zeros, "name=f path=fp in= gold= out= b=2 i=3 d=20 irt=30 irs=40 ts=50 tt=60 ep=1,2"},
      {"sync", zeros, "name=f path=fp in= gold= out= b=2 i=3 d=20 irt=30 irs=40 ts=50 tt=60 ep=1,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + summary(c.cmdline));
    // Works on a copy, because the overlay changes the record and the next row needs the file's
    // values again.
    ModelParameters m = file;
    // The type of the record being changed decides which counts are taken; the "other" in the
    // command-line record has no say.
    m.app_type = c.app;
    m.apply_cmdline(c.cmdline);
    EXPECT_EQ(summary(m), c.expected);
    // Type, flags and the language-model fields are not the overlay's.
    EXPECT_EQ(m.app_type, c.app);
    EXPECT_EQ(flags(m), "0000");
    EXPECT_EQ(m.top_k, 0.0);
  }
}

TEST(ModelParametersTest, EncodingKeysByApplication) {
  // Written for every application and also without one, in this order.
  const std::vector<std::string> head = {"name", "path", "input_path", "golden_output_path", "output_path",
                                         "infer_thermal_runaway_sleep", "infer_thermal_runaway_temp"};
  // Builds the expected list as the common keys followed by the application's own, so a new common
  // key needs changing in one place.
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> keys = head;
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
  };
  const struct {
    const char* app;
    // Tells whether ep_list is filled and checked in this row; it is false for the two rows whose
    // key list has no ep_list.
    bool endpoints;
    std::vector<std::string> keys;
  } cases[] = {
      {"sync", true, with({"iterations", "ep_list"})},
      {"async", true, with({"batch_size", "iterations", "ep_list"})},
      {"async_parallel", true, with({"duration", "inflight_request_threshold", "inflight_req_sleep_time", "ep_list"})},
      {"factory_test", false, with({"duration", "inflight_request_threshold", "inflight_req_sleep_time"})},
      {"llm", true, with({"ep_list"})},
      {"", false, head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    ModelParameters m;
    m.app_type = c.app;
    m.name = "n";
    // The marker is written out as it stands; clearing it is left to validation.
    m.input_path = "<>";
    // Larger than the signed 32-bit limit of 2147483647, so writing it through a signed type would
    // give a negative number.
    m.infer_thermal_runaway_temp = 4000000000u;
    m.iterations = -3;
    if (c.endpoints) m.ep_list = {"0", "2"};
    const YAML::Node node = YAML::Node(m);
    // Compares two vectors, so a changed order fails as well as a key too many or too few.
    EXPECT_EQ(keys_of(node), c.keys);
    EXPECT_EQ(node["input_path"].as<std::string>(), "<>");
    EXPECT_EQ(node["infer_thermal_runaway_temp"].as<std::string>(), "4000000000");
    if (c.endpoints) {
      EXPECT_EQ(node["ep_list"].as<std::vector<std::string>>(), m.ep_list);
    }
  }
  // Checked apart from the table because not all applications write iterations. The negative count
  // must come out with its sign, not as a large unsigned number.
  ModelParameters sync;
  sync.app_type = "sync";
  sync.iterations = -3;
  EXPECT_EQ(YAML::Node(sync)["iterations"].as<std::string>(), "-3");
}

}  // namespace
