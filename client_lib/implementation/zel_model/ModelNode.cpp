/*
 * Maps an output's kind text to its number by exact, case-sensitive comparison.
 */
#include "zel_model/ModelNode.hpp"

namespace tvx::wox::client_lib::model {

int32_t getModelTypeENUM(std::string_view text) {
  if (text == "classification") return 0;
  if (text == "detection") return 1;
  if (text == "semantic_segmentation") return 2;
  return 3;
}

}  // namespace tvx::wox::client_lib::model
