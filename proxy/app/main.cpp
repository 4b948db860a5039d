#include <memory>

#include "app/WoxUtility.hpp"
#include "concurrent/ThreadName.hpp"

namespace {

// The registered tool, released at process exit.
std::shared_ptr<tvx::wox::common::app1::WoxUtility> tool;

}  // namespace

int main(int argc, char** argv) {
  tvx::wox::concurrent::task_setup_current_name_pid("telvix_main");
  tool = tvx::wox::common::app1::WoxUtility::instance();
  if (!tool) return -1;
  return tool->run(argc, argv) ? 0 : -1;
}
