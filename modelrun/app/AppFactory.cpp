/*
 * Maps the configured mode, and for "infer" also the inference type, to a newly built application.
 * A static table pairs the names with maker functions; create_app() walks it and calls the maker
 * of the first matching row.
 */
#include "app/AppFactory.hpp"

#include <functional>
#include <string>

#include "app/AsyncApp.hpp"
#include "app/AsyncParallelApp.hpp"
#include "app/InterfacePerf.hpp"
#include "app/ListDevices.hpp"
#include "app/SyncApp.hpp"
#include "llm/LLMApp.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::app {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("AppFactory");

using Maker =
    std::function<std::shared_ptr<mode::IApp>(const std::string& instance_name, config::ModelrunParameters* params)>;

// One selectable application; instance_name is passed to its constructor and shown in the error
// line when the maker is empty.
struct Row {
  const char* mode;
  const char* infer_type;  // read only for mode "infer"
  const char* instance_name;
  Maker make;  // empty until the application is built in
};

// Gives the constructors one common signature, so that a table row can hold any of them as a
// Maker.
template <typename App>
std::shared_ptr<mode::IApp> make(const std::string& instance_name, config::ModelrunParameters* params) {
  return std::make_shared<App>(instance_name, params);
}

// Checked in this order: inside "infer" by inference type, outside it by mode.
const Row kRows[] = {
    {"infer", "sync", "SyncApp", make<mode::SyncApp>},
    {"infer", "async", "AsyncApp", make<mode::AsyncApp>},
    {"infer", "async_parallel", "AsyncParallelApp", make<mode::AsyncParallelApp>},
    {"infer", "llm", "LLMApp", make<mode::LLMApp>},
    {"factory_test", "", "FactoryTest", make<mode::FactoryTest>},
    {"ifc_perf", "", "InterfacePerformance", make<mode::InterfacePerf>},
    {"list_devices", "", "ListDevices", make<mode::ListDevices>},
};

}  // namespace

// Requires a non-null params, which is read at once and passed on to the application as a raw
// pointer.
std::shared_ptr<mode::IApp> AppFactory::create_app(config::ModelrunParameters* params) {
  const std::string& mode = params->mode.type;
  const bool infer = mode == "infer";
  // Outside "infer" the type is the mode itself, so the final error names whichever setting failed
  // to match.
  const std::string& type = infer ? params->mode.infer.type : mode;
  for (const Row& row : kRows) {
    if (mode != row.mode || (infer && type != row.infer_type)) continue;
    // A matching row without a maker ends the search, so the log tells a known but absent
    // application from an unknown name.
    if (!row.make) {
      L->error("mode", infer ? mode + " " + type : mode, "is not available in this build; application",
               row.instance_name);
      return nullptr;
    }
    return row.make(row.instance_name, params);
  }
  L->error("mentioned app type does not exist: type=", type);
  return nullptr;
}

}  // namespace tvx::wox::modelrun::app
