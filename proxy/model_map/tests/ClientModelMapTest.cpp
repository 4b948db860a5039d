// One client's model map.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "LogCapture.hpp"
#include "ProxyModelStubs.hpp"
#include "model_map/ClientModelMap.hpp"

namespace {

using namespace tvx::wox::proxy;
using model_map::ClientModelMap;
using model_map::DeviceSet;
using model_map::ModelDeviceMap;

// The logger joins its arguments with one blank, so a number in the middle of
// a message stands between two.
class ClientModelMapTest : public ::testing::Test {
 protected:
  // The constructor body runs once the members below are built. From here map_ works on models_
  // itself, so a test can change the map through map_ and check the result in models_.
  ClientModelMapTest() { map_.set_model_map(models_); }

  // Declared first, so it is built before the maps and destroyed after them.
  zel::testing::LogCapture log_;
  std::shared_ptr<ModelDeviceMap> models_ = std::make_shared<ModelDeviceMap>();
  ClientModelMap map_;
  std::shared_ptr<model::IModel> model_ = std::make_shared<zel::testing::StubModel>(0x77);
  std::shared_ptr<device_manager::IDevice> d0_ = std::make_shared<zel::testing::StubDevice>(0);
  std::shared_ptr<device_manager::IDevice> d1_ = std::make_shared<zel::testing::StubDevice>(1);
};

TEST_F(ClientModelMapTest, EmptyMap) {
  EXPECT_TRUE(map_.get_models().empty());
  EXPECT_FALSE(map_.has_model(model_));
  EXPECT_FALSE(map_.get_devices(model_));
  // The stub's id 0x77 is logged in decimal: 7 * 16 + 7 = 119.
  EXPECT_TRUE(log_.contains("couldn't fetch set of devices from model_device_map for model_id:  119"));
  EXPECT_FALSE(map_.has_device(model_, d0_));
  EXPECT_TRUE(log_.contains("model doesnt exist"));
}

TEST_F(ClientModelMapTest, AddingAModelTwiceKeepsTheFirstSet) {
  auto first = std::make_shared<DeviceSet>(DeviceSet{d0_});
  map_.add_model(model_, first);
  map_.add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d1_}));
  EXPECT_TRUE(log_.contains("model already exist"));
  // This compares pointers, so it shows that the first set object itself was kept and not merely
  // an equal one.
  EXPECT_EQ(map_.get_devices(model_), first);
  EXPECT_TRUE(map_.has_device(model_, d0_));
  EXPECT_EQ(map_.get_models(), std::vector<std::shared_ptr<model::IModel>>{model_});
}

TEST_F(ClientModelMapTest, RemovingAnAbsentModelChangesNothing) {
  auto other = std::make_shared<zel::testing::StubModel>(0x78);
  map_.add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  map_.remove_model(other);
  // 0x78 is 120 in decimal, so the message names the model that was asked for and not the one
  // present, 119.
  EXPECT_TRUE(log_.contains("model_id:  120  not found in client model map"));
  EXPECT_TRUE(map_.has_model(model_));
  EXPECT_EQ(models_->size(), 1u);
}

TEST_F(ClientModelMapTest, AbsentDeviceOfAPresentModelIsOnlyNotFound) {
  map_.add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  // Empties the captured log, so that the check below can only meet lines written by has_device.
  log_.clear();
  EXPECT_FALSE(map_.has_device(model_, d1_));
  // Reported at debug level only: no error line.
  EXPECT_FALSE(log_.contains("model doesnt exist"));
  EXPECT_TRUE(map_.has_device(model_, d0_));
  EXPECT_EQ(map_.get_devices(model_)->size(), 1u);
}

TEST_F(ClientModelMapTest, RemovedModelsSetLivesOnWithItsHolders) {
  auto devices = std::make_shared<DeviceSet>(DeviceSet{d0_, d1_});
  map_.add_model(model_, devices);
  // Takes a reference of its own before the removal. remove_model drops the entry but does not
  // empty the set, so both devices are still counted at the end.
  const auto held = map_.get_devices(model_);
  map_.remove_model(model_);
  EXPECT_FALSE(map_.has_model(model_));
  EXPECT_TRUE(map_.get_models().empty());
  EXPECT_EQ(held->size(), 2u);
}

}  // namespace
