// The master map's questions over clients' model maps.
#include <gtest/gtest.h>

#include <memory>

#include "LogCapture.hpp"
#include "ProxyModelStubs.hpp"
#include "client_manager/MockConnectedClient.hpp"
#include "model_map/MasterMap.hpp"

namespace {

using namespace tvx::wox::proxy;
using model_map::ClientModelMap;
using model_map::DeviceSet;
using model_map::MasterMap;
using model_map::ModelDeviceMap;

// One connected client with its model map, entered in the master map.
struct Client {
  // The view and the master map are given the same ModelDeviceMap. What a test adds or removes
  // through the view is therefore seen by the master map's queries with no further call.
  Client(MasterMap& master, uint64_t id)
      : connection(std::make_shared<client_manager::MockConnectedClient>("client_" + std::to_string(id), id)),
        models(std::make_shared<ModelDeviceMap>()),
        view(std::make_shared<ClientModelMap>()) {
    view->set_model_map(models);
    master.insert(connection, models);
  }

  std::shared_ptr<client_manager::IConnectedClient> connection;
  std::shared_ptr<ModelDeviceMap> models;
  std::shared_ptr<ClientModelMap> view;
};

class MasterMapTest : public ::testing::Test {
 protected:
  zel::testing::LogCapture log_;
  MasterMap master_;
  std::shared_ptr<model::IModel> model_ = std::make_shared<zel::testing::StubModel>(0xabc);
  std::shared_ptr<model::IModel> other_model_ = std::make_shared<zel::testing::StubModel>(0xdef);
  std::shared_ptr<device_manager::IDevice> d0_ = std::make_shared<zel::testing::StubDevice>(0);
  std::shared_ptr<device_manager::IDevice> d1_ = std::make_shared<zel::testing::StubDevice>(1);
};

TEST_F(MasterMapTest, EmptyMasterMapKnowsNoModel) {
  // With no client entered the query loops have nothing to walk, which gives false, false and 0.
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, d0_));
  EXPECT_FALSE(master_.is_model_in_use(model_));
  EXPECT_EQ(master_.count_model_users(model_), 0u);
}

TEST_F(MasterMapTest, ClientWithoutModelsUsesNone) {
  Client a(master_, 1);
  // The client is known, but its map has no entries: being connected does not count as using a
  // model.
  EXPECT_TRUE(master_.contains(a.connection));
  EXPECT_FALSE(master_.is_model_in_use(model_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, d0_));
  EXPECT_EQ(master_.count_model_users(model_), 0u);
}

TEST_F(MasterMapTest, TwoClientsOnOneDeviceThenOneTakesItsDeviceAway) {
  Client a(master_, 1);
  Client b(master_, 2);
  // Each client gets a DeviceSet object of its own. With a shared one, the erase on A's set below
  // would take the device from B as well.
  a.view->add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  b.view->add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  EXPECT_TRUE(master_.is_model_loaded_on_device(model_, d0_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, d1_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(other_model_, d0_));
  EXPECT_EQ(master_.count_model_users(model_), 2u);

  // A's unload takes D0 from its set: B still has the model there.
  a.view->get_devices(model_)->erase(d0_);
  EXPECT_TRUE(master_.is_model_loaded_on_device(model_, d0_));
  // Still two: the erase emptied A's set but left its entry in the map, and users are counted by
  // entry, not by device.
  EXPECT_EQ(master_.count_model_users(model_), 2u);

  // Its set is empty, so the entry goes.
  a.view->remove_model(model_);
  EXPECT_EQ(master_.count_model_users(model_), 1u);
  EXPECT_TRUE(master_.is_model_in_use(model_));
  // The last entry goes, so the count falls from 1 to 0 and the model is no longer in use.
  b.view->remove_model(model_);
  EXPECT_FALSE(master_.is_model_in_use(model_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, d0_));
}

TEST_F(MasterMapTest, ErasedClientNoLongerCounts) {
  Client a(master_, 1);
  a.view->add_model(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  ASSERT_TRUE(master_.is_model_in_use(model_));
  // Only the master map's entry is dropped. The client struct still owns its connection and its
  // map, so the view keeps working while the master map's queries no longer reach that map.
  master_.erase(a.connection);
  // Its own map still holds the model.
  EXPECT_TRUE(a.view->has_model(model_));
  EXPECT_FALSE(master_.contains(a.connection));
  EXPECT_FALSE(master_.is_model_in_use(model_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, d0_));
  EXPECT_EQ(master_.count_model_users(model_), 0u);
}

TEST_F(MasterMapTest, FindModelAnswersTheClientsOwnSet) {
  Client a(master_, 1);
  auto devices = std::make_shared<DeviceSet>(DeviceSet{d0_, d1_});
  a.view->add_model(model_, devices);
  // Pointer equality: the caller gets the very set stored in the client's map, not a copy, so a
  // change made through it changes what the client holds.
  EXPECT_EQ(master_.find_model(a.connection, model_), devices);

  // The client is found and the model is not, so the second lookup in find_model fails.
  EXPECT_FALSE(master_.find_model(a.connection, other_model_));
  EXPECT_TRUE(log_.contains("model not found in model map"));
  // Never entered in the master map, so find_model stops at the first lookup and does not get as
  // far as the model.
  auto stranger = std::make_shared<client_manager::MockConnectedClient>("client_9", 9);
  EXPECT_FALSE(master_.find_model(stranger, model_));
  EXPECT_TRUE(log_.contains("client not found in master map"));
}

}  // namespace
