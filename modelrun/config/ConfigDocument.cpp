/*
 * Turns a YAML document into a parameter tree and a parameter tree back into YAML. Decoding checks
 * the root, finds the "modelrun" mapping and hands each known section to its own decoder; a
 * failure leaves as an exception, so no half-filled tree is returned. Encoding builds the nodes
 * from the inside out: models, application, mode, then the body under "modelrun". Only the branch
 * chosen by the type strings is written, so settings of the other modes do not appear in the
 * result.
 */
#include "config/ConfigDocument.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "config/YamlRead.hpp"

namespace tvx::wox::modelrun::config {

namespace {

// yaml-cpp reads both spellings back as booleans, so a dumped flag can be decoded again.
const char* flag_text(bool flag) { return flag ? "True" : "False"; }

using Flags = std::initializer_list<std::pair<const char*, bool>>;

// An application section: its flags in record order, the pause where the
// record has one, then the models by index.
YAML::Node encode_app(Flags flags, const ModelMap& models, const uint32_t* sleep_between_infer_usec = nullptr) {
  YAML::Node node(YAML::NodeType::Map);
  for (const auto& [key, flag] : flags) node[key] = flag_text(flag);
  // A null pointer means that the record has no pause, and the key is left out; a pause of 0 is
  // still written.
  if (sleep_between_infer_usec != nullptr) node["sleep_between_infer_usec"] = *sleep_between_infer_usec;
  YAML::Node indexed(YAML::NodeType::Map);
  // Index 3 becomes the key "3", which decode_models reads back as a number. Without models the
  // mapping is written empty.
  for (const auto& [index, model] : models) indexed[std::to_string(index)] = model;
  node["models"] = indexed;
  return node;
}

YAML::Node encode_loop_app(const LoopAppParameters& app) {
  return encode_app({{"run_once_and_for_all", app.run_once_and_for_all},
                     {"utilization_stats", app.utilization_stats},
                     {"dump_only_errors", app.dump_only_errors},
                     {"dump_with_timestamp", app.dump_with_timestamp}},
                    app.models, &app.sleep_between_infer_usec);
}

template <typename Record>
YAML::Node encode_timestamp_app(const Record& app) {
  return encode_app({{"dump_with_timestamp", app.dump_with_timestamp}}, app.models);
}

YAML::Node encode_llm_app(const LLMAppParameters& app) {
  return encode_app({{"run_once_and_for_all", app.run_once_and_for_all},
                     {"dump_only_errors", app.dump_only_errors},
                     {"dump_with_timestamp", app.dump_with_timestamp}},
                    app.models);
}

YAML::Node encode_infer(const InferParameters& infer) {
  YAML::Node node(YAML::NodeType::Map);
  node["type"] = infer.type;
  // Must cover the same type names as the sections to be dumped: an unlisted type yields a node
  // with nothing but "type".
  if (infer.type == "sync")
    node["sync"] = encode_loop_app(infer.sync);
  else if (infer.type == "async")
    node["async"] = encode_loop_app(infer.async);
  else if (infer.type == "async_parallel")
    node["async_parallel"] = encode_timestamp_app(infer.async_parallel);
  else if (infer.type == "llm")
    node["llm"] = encode_llm_app(infer.llm);
  return node;
}

YAML::Node encode_mode(const ModeParameters& mode) {
  YAML::Node node(YAML::NodeType::Map);
  node["type"] = mode.type;
  // A mode without a branch here is dumped as its type alone.
  if (mode.type == "infer") {
    node["infer"] = encode_infer(mode.infer);
  } else if (mode.type == "factory_test") {
    node["factory_test"] = encode_timestamp_app(mode.factory_test);
  } else if (mode.type == "ifc_perf") {
    YAML::Node ifc(YAML::NodeType::Map);
    ifc["report"] = flag_text(mode.ifc_perf.report);
    ifc["end_points"] = mode.ifc_perf.end_points;
    node["ifc_perf"] = ifc;
  }
  return node;
}

}  // namespace

ModelrunParameters decode_document(const YAML::Node& root) {
  if (!root.IsDefined()) throw YAML::InvalidNode("modelrun");
  // An empty file loads as a null node, which is defined but not a map, and so fails here.
  if (!root.IsMap()) throw YAML::TypedBadConversion<ModelrunParameters>(root.Mark());
  ModelrunParameters tree;
  tvx::wox::utils::YamlKeyWatch::note(root, "modelrun");
  const YAML::Node body = root["modelrun"];
  // A file without the key is most likely a misspelt root or another
  // program's configuration: running on the defaults would only hide that.
  if (!body.IsDefined()) {
    // Collects the root's scalar keys for the message: a root with "modlrun" and "log" ends in
    // "(its keys: modlrun, log)". An empty map gets no such list.
    std::string keys;
    for (const auto& entry : root)
      if (entry.first.IsScalar()) keys += (keys.empty() ? "" : ", ") + entry.first.Scalar();
    throw YAML::RepresentationException(
        root.Mark(), "the file has no \"modelrun\" mapping" + (keys.empty() ? std::string() : " (its keys: " + keys + ")"));
  }
  // A bare "modelrun:" passes the check above, since its null value is defined, and is turned down
  // here because it is not a map.
  if (!YAML::convert<ModelrunParameters>::decode(body, tree))
    throw YAML::TypedBadConversion<ModelrunParameters>(body.Mark());
  return tree;
}

YAML::Node encode_document(const ModelrunParameters& tree) {
  YAML::Node body(YAML::NodeType::Map);
  YAML::Node log(YAML::NodeType::Map);
  log["dump_path"] = tree.log.dump_path;
  log["max_error_count"] = tree.log.max_error_count;
  log["tag"] = tree.log.tag;
  body["log"] = log;
  // The connection goes through its convert specialisation's encode, unlike the log section, which
  // is built by hand above.
  body["connection"] = tree.connection;
  body["stats"] = tree.stats;
  body["mode"] = encode_mode(tree.mode);
  YAML::Node thresholds(YAML::NodeType::Map);
  thresholds["throughput_io_overhead_threshold"] = tree.thresholds.throughput_io_overhead_threshold;
  body["thresholds"] = thresholds;
  body["kill_proxy_after_run"] = tree.kill_proxy_after_run;
  YAML::Node root(YAML::NodeType::Map);
  root["modelrun"] = body;
  return root;
}

}  // namespace tvx::wox::modelrun::config

namespace YAML {

using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::config::ThresholdParameters;

bool convert<ThresholdParameters>::decode(const Node& node, ThresholdParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  // This fallback serves a section that lacks the key. When the whole section is missing, this
  // decoder does not run and the record keeps its initial value.
  yaml::optional(node, "throughput_io_overhead_threshold", record.throughput_io_overhead_threshold,
                 ThresholdParameters::kAbsentThroughputIoOverheadThreshold);
  return true;
}

bool convert<ModelrunParameters>::decode(const Node& node, ModelrunParameters& tree) {
  if (!node.IsMap()) return false;
  // Sections in the order of the document; unknown keys are left to the watch. A
  // listed section that is null or of the wrong kind fails its decoder.
  namespace yaml = tvx::wox::modelrun::config::yaml;
  // Walks the entries instead of looking up names, so a section given twice is decoded twice and
  // the later one replaces the earlier. A section that is absent keeps what the tree already
  // holds.
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    const Node& value = entry.second;
    static const char* const kSections[] = {"log", "connection", "stats", "mode", "thresholds", "kill_proxy_after_run"};
    // Only listed names are noted, which is how a misspelt section ends up among the unknown keys.
    // A new section needs an entry in this list as well as a branch below.
    for (const char* section : kSections)
      if (key == section) tvx::wox::utils::YamlKeyWatch::note(node, key);
    // as() throws when a decoder returns false, which ends the whole decoding and not just this
    // section.
    if (key == "log")
      tree.log = value.as<tvx::wox::modelrun::config::LogParameters>();
    else if (key == "connection")
      tree.connection = value.as<tvx::wox::modelrun::config::ConnectionParameters>();
    else if (key == "stats")
      tree.stats = value.as<tvx::wox::modelrun::config::StatsParameters>();
    else if (key == "mode")
      tree.mode = value.as<tvx::wox::modelrun::config::ModeParameters>();
    else if (key == "thresholds")
      tree.thresholds = value.as<ThresholdParameters>();
    else if (key == "kill_proxy_after_run")
      tree.kill_proxy_after_run = value.as<bool>();
  }
  return true;
}

}  // namespace YAML
