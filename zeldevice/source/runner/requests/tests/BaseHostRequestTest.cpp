// The host-request base: instance names, the check registry and its
// evaluation, the self reference, and the trace line of every operation.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "logger/Logger.hpp"
#include "requests/BaseHostRequest.hpp"

namespace {

using tvx::wox::runner::BaseHostRequest;
using tvx::wox::runner::IRequest;

// The default of 7 differs from the 99 the lifetime test writes, so reading a fresh object would
// show up.
struct Target {
  int value = 7;
};

// Smallest concrete request: the three steps only count their calls, and two helpers open up the
// protected target and logger of the base.
class TestRequest final : public BaseHostRequest {
 public:
  TestRequest(uint64_t id, std::shared_ptr<void> target) : BaseHostRequest(id, std::move(target)) {}
  void prepare() override { ++prepared; }
  void execute() override { ++executed; }
  void finalize() override { ++finalized; }

  int target_value() const { return target_as<Target>()->value; }
  // Lowers the level of the request's own logger; without it trace() in the base would skip
  // formatting and write nothing.
  void trace_everything() { logger->set_log_level(spdlog::level::trace); }

  int prepared = 0;
  int executed = 0;
  int finalized = 0;
};

// The lines written through the library's default logger while it lives.
class Lines {
 public:
  // The sink keeps a reference to text_, which is why text_ is declared first and destroyed last.
  Lines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    sink_->set_pattern(tvx::wox::logger::logger_default_pattern);
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::trace);
  }
  // Puts the level at info and takes the sink out again; left in place, it would make the default
  // logger write to a stream that no longer exists.
  ~Lines() {
    spdlog::default_logger()->set_level(spdlog::level::info);
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> get() const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::shared_ptr<TestRequest> make(uint64_t id) { return std::make_shared<TestRequest>(id, std::make_shared<Target>()); }

TEST(BaseHostRequest, InstanceNameIsTheIdInDecimal) {
  const struct {
    uint64_t id;
    // The largest 64-bit id would come out as -1 or cut short if it passed through a signed or
    // narrower type.
    const char* name;
  } cases[] = {{0, "0"}, {42, "42"}, {std::numeric_limits<uint64_t>::max(), "18446744073709551615"}};
  for (const auto& c : cases) {
    auto r = make(c.id);
    EXPECT_EQ(r->get_instance_name(), c.name);
    EXPECT_EQ(r->get_request_id(), c.id);
    EXPECT_EQ(r->get_text(), "");
  }
}

TEST(BaseHostRequest, HoldsItsTargetForItsLifetime) {
  auto target = std::make_shared<Target>();
  target->value = 99;
  std::weak_ptr<Target> watch = target;
  auto r = std::make_shared<TestRequest>(1, target);
  // From here the request holds the last owning reference, so the weak pointer shows exactly how
  // long the request keeps its target.
  target.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(r->target_value(), 99);
  r.reset();
  EXPECT_TRUE(watch.expired());
}

// With an empty registry the loop never clears the initial true.
TEST(BaseHostRequest, NoChecksPass) { EXPECT_TRUE(make(1)->check()); }

TEST(BaseHostRequest, EveryCheckRunsInNameOrder) {
  auto r = make(5);
  std::vector<std::string> order;
  std::shared_ptr<IRequest> seen;
  // Registered in the order b, a, B, ab, so that registration order and name order cannot be
  // confused.
  r->add_check("b", [&](std::shared_ptr<IRequest> self) {
    order.push_back("b");
    seen = self;
    return true;
  });
  r->add_check("a", [&](std::shared_ptr<IRequest>) {
    order.push_back("a");
    return false;
  });
  r->add_check("B", [&](std::shared_ptr<IRequest>) {
    order.push_back("B");
    return true;
  });
  r->add_check("ab", [&](std::shared_ptr<IRequest>) {
    order.push_back("ab");
    return true;
  });
  EXPECT_FALSE(r->check());
  // Byte order: capitals first, a prefix before its longer names; b called once after a failed.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b"}));
  // The check got the request itself.
  EXPECT_EQ(seen.get(), static_cast<IRequest*>(r.get()));
}

TEST(BaseHostRequest, OneNameKeepsTheSecondCheck) {
  auto r = make(5);
  int first = 0, second = 0;
  // The comma expression counts the call and then yields the result; had the first check survived,
  // its false would fail the evaluation.
  r->add_check("same", [&](std::shared_ptr<IRequest>) { return ++first, false; });
  r->add_check("same", [&](std::shared_ptr<IRequest>) { return ++second, true; });
  EXPECT_TRUE(r->check());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(BaseHostRequest, FailuresOfCheck) {
  // Not owned by a shared pointer: the self reference is empty, no check runs.
  TestRequest on_stack(3, nullptr);
  // Shared with the next block: it must still be 0 after the stack case, so the 1 expected there
  // counts only the check "a" of the second request.
  int calls = 0;
  on_stack.add_check("a", [&](std::shared_ptr<IRequest>) { return ++calls, true; });
  EXPECT_THROW(on_stack.check(), std::bad_weak_ptr);
  EXPECT_EQ(calls, 0);

  auto empty = make(4);
  empty->add_check("a", [&](std::shared_ptr<IRequest>) { return ++calls, true; });
  // An empty function can be registered; it throws only when it is called, after "a" has run.
  empty->add_check("b", IRequest::Check{});
  EXPECT_THROW(empty->check(), std::bad_function_call);
  EXPECT_EQ(calls, 1);

  auto throwing = make(5);
  int after = 0;
  throwing->add_check("a", [](std::shared_ptr<IRequest>) -> bool { throw std::runtime_error("check"); });
  // Sorts after the throwing check and is therefore never reached.
  throwing->add_check("b", [&](std::shared_ptr<IRequest>) { return ++after, true; });
  EXPECT_THROW(throwing->check(), std::runtime_error);
  EXPECT_EQ(after, 0);
}

TEST(BaseHostRequest, OneTraceLinePerOperation) {
  auto r = make(42);
  r->trace_everything();
  // Created after the request, so that only the operations below are captured.
  Lines lines;
  r->get_instance_name();
  r->get_request_id();
  r->add_check("a", [](std::shared_ptr<IRequest>) { return true; });
  r->check();
  // This call and the three steps after it add no line, which keeps the expected count at four.
  r->get_text();
  r->prepare();
  r->execute();
  r->finalize();
  const auto got = lines.get();
  const char* expected[] = {"42,get_instance_name", "42,get_request_id", "42,add_check", "42,check"};
  // Stops the test on a wrong count, since the loop below indexes four lines.
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(got[i].find("[T:"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find(std::string("[DieprobeRequest] ") + expected[i]), std::string::npos) << got[i];
  }
  EXPECT_EQ(r->prepared + r->executed + r->finalized, 3);
}

}  // namespace
