/*
 * Reads, merges and checks the end points and the report flag of the interface test. A record for
 * the file starts at end point "0" and one for the command line at none, which lets the merge tell
 * a given end point from an absent one. validate() looks at the record as it stands, so it covers
 * command-line values only after apply_cmdline().
 */
#include "config/IfcPerfParameters.hpp"

#include "config/Overlay.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ifc_perf_parameters");
}

IfcPerfParameters IfcPerfParameters::for_cmdline() {
  IfcPerfParameters record;
  record.end_points.clear();
  return record;
}

void IfcPerfParameters::validate() const {
  using misc_utils::LeadingInt;
  misc_utils::exit_on_failure(!end_points.empty(), "[ifc_perf_parameters] expected end_point");
  if (end_points == "all") return;
  const std::string invalid =
      "[ifc_perf_parameters] invalid end_points param: end point num can be \"all\" or a positive integer";
  const LeadingInt parsed = misc_utils::parse_leading_int(end_points);
  misc_utils::exit_on_failure(parsed.status != LeadingInt::Status::no_digits, invalid);
  misc_utils::exit_on_failure(parsed.status != LeadingInt::Status::out_of_range,
                              "[ifc_perf_parameters] invalid end_points param: end point num out of range");
  // The number has to fill the whole text: "3x" stops after 1 of 2 characters and is refused.
  misc_utils::exit_on_failure(parsed.end == end_points.size(), invalid);
  // 0 passes, as it is the end point used when none is named.
  misc_utils::exit_on_failure(parsed.value >= 0, invalid);
}

void IfcPerfParameters::apply_cmdline(const IfcPerfParameters& cmdline) {
  overlay_flag(report, cmdline.report);
  overlay_text(end_points, cmdline.end_points);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::IfcPerfParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::IfcPerfParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  // Naming the section is what asks for the report.
  yaml::optional(node, "report", record.report, true);
  yaml::optional(node, "end_points", record.end_points, "0");
  return true;
}
