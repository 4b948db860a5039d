// The device manager over discovery and device seams: enumeration, the
// device lists and masks, the model maps, the version read and the
// model-flow loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ComponentLogCapture.hpp"
#include "EmulatedChip.hpp"
#include "EmulatedZelIO.hpp"
#include "ProxyModelStubs.hpp"
#include "device_manager/DeviceManager.hpp"
#include "device_manager/SoftZelIO.hpp"
#include "flows/IFlow.hpp"
#include "model_map/MasterMap.hpp"

namespace {

using namespace tvx::wox;
using namespace tvx::wox::proxy;
using device_manager::BackendList;
using device_manager::DeviceManager;
using device_manager::DeviceManagerConfig;
using device_manager::DeviceManagerSeams;

// One made device: what the manager handed to the seam, and what it called.
struct Made {
  std::string name;
  // The manager's index for the backend, which the tests expect to follow bus order even when a
  // neighbouring device fails.
  uint64_t id;
  // The running bring-up count handed to the seam. With three backends it goes 0, 1, 2, and a
  // failed device uses up its number too.
  uint64_t attempt;
  // Shares ownership of the backend, so a test can still ask for its instance name after the
  // manager has dropped the device.
  std::shared_ptr<zeldevice::IZelIO> io;
};

// A device whose init result is fixed at construction and whose state changes can be made to fail
// later. The public members let a test see what the manager did to it: how often it called exit
// and which state it set last.
class FakeDevice : public zel::testing::StubDevice {
 public:
  FakeDevice(std::string name, uint64_t id, zt_status_code init_status)
      : StubDevice(id), name_(std::move(name)), init_status_(init_status) {}
  std::string get_name() override { return name_; }
  zt_status_code init() override { return init_status_; }
  zt_status_code exit() override {
    ++exits;
    return ZT_SUCCESS;
  }
  // A non-zero state_status is returned before last_state is touched, so a refused change leaves
  // the earlier state visible to the test.
  int32_t set_device_state(ENDPOINT_STATE state) override {
    if (state_status != 0) return state_status;
    last_state = state;
    return 0;
  }
  int exits = 0;
  int32_t state_status = 0;
  // Starts at a value other than the FAULT and ACTIVE states the tests look for, so finding one of
  // those proves that the manager really set it.
  ENDPOINT_STATE last_state = ENDPOINT_STATE_PENDING_CONFIGURATION;

 private:
  std::string name_;
  zt_status_code init_status_;
};

// The name given here is the key under which World::init_status is searched, so backends that need
// different init results need different names.
std::shared_ptr<zeldevice::IZelIO> backend(const std::string& name) {
  return std::make_shared<device_manager::SoftZelIO>(name, 0);
}

// Discovery and device seams of one test: the backends each discovery
// finds, the init status per backend name, and a record of what was made.
struct World {
  BackendList pcie;
  BackendList usb;
  // A backend without an entry comes up with ZT_SUCCESS, so a test lists just the ones that are to
  // fail.
  std::map<std::string, zt_status_code> init_status;
  std::vector<Made> made;
  int pcie_calls = 0;
  int usb_calls = 0;

  // The lambdas capture this, so the World must outlive the manager that holds them. The tests get
  // this by declaring the world before the manager, which destroys the manager first.
  DeviceManagerSeams seams() {
    DeviceManagerSeams s;
    s.list_pcie = [this](const DeviceManagerConfig&) {
      ++pcie_calls;
      return pcie;
    };
    s.list_usb = [this](const DeviceManagerConfig&) {
      ++usb_calls;
      return usb;
    };
    s.make_device = [this](const std::string& name, uint64_t id, std::shared_ptr<zeldevice::IZelIO> io, bool, bool,
                           uint64_t attempt) -> std::shared_ptr<device_manager::IDevice> {
      // Recorded before the init status is looked up, so devices that go on to fail appear in made
      // as well. The vector has no lock and tests read it by index, so devices must be made one
      // after another, in order.
      made.push_back({name, id, attempt, io});
      // Looked up by the backend's own name, not by the device name, which lets a test fail a
      // chosen backend whatever index the manager gives it.
      const auto it = init_status.find(io->get_instance_name());
      auto device = std::make_shared<FakeDevice>(name, id, it == init_status.end() ? ZT_SUCCESS : it->second);
      device->io = io;
      return device;
    };
    return s;
  }
};

// Keeps the order of the list, which the tests rely on. A missing list and an empty one both
// become an empty vector, so a test that cares about the difference has to check the optional
// itself.
std::vector<uint64_t> ids_of(const std::optional<device_manager::DeviceList>& list) {
  std::vector<uint64_t> out;
  if (list)
    for (const auto& d : *list) out.push_back(d->get_id());
  return out;
}

// One failing chip out of three must not fail init: the manager reports partial success and goes
// on with the other two.
TEST(DeviceManagerEnumeration, ThreeBackendsTheSecondFailing) {
  zel::testing::ComponentLogCapture log("DeviceManager");
  World world;
  world.pcie = {backend("a"), backend("b"), backend("c")};
  world.init_status["b"] = ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
  DeviceManagerConfig config;
  config.device_interface = "pcie";
  EXPECT_TRUE(manager->init(config));

  ASSERT_EQ(world.made.size(), 3u);
  // The chips come up beside each other: each keeps its bus place for its
  // name and id, a failed one leaves its place empty; attempts count on.
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(world.made[i].name, "Device_" + std::to_string(i));
    EXPECT_EQ(world.made[i].id, i);
    EXPECT_EQ(world.made[i].attempt, i);
  }
  EXPECT_EQ(world.made[2].io->get_instance_name(), "c");
  // The failed device leaves a gap instead of shifting the ones behind it: "c" stays id 2 and does
  // not move down to 1.
  EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(log.count("partial success for device initialization, enumerated_devices: 3 initialized_devices: 2"),
            1u);
  EXPECT_EQ(world.usb_calls, 0);
  manager->exit();
}

// Configured indices count through one combined list of PCIe and USB backends. With one of each,
// index 0 is "a" and index 1 is "u".
TEST(DeviceManagerEnumeration, ConfiguredIndices) {
  struct Case {
    const char* name;
    std::vector<uint64_t> indices;
    bool init;
    std::vector<uint64_t> good;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases{
      {"index 1 of two", {1}, true, {1}, {"Device_1"}},
      {"index 5 of two", {5}, false, {}, {}},
      {"no index: all", {}, true, {0, 1}, {"Device_0", "Device_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.pcie = {backend("a")};
    world.usb = {backend("u")};
    auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
    DeviceManagerConfig config;
    config.dm_zel2_device_id = c.indices;
    EXPECT_EQ(manager->init(config), c.init);
    EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), c.good);
    std::vector<std::string> made;
    for (const auto& m : world.made) made.push_back(m.name);
    // Checks that unselected backends are not made at all, rather than made and filtered out. For
    // index 5 of two the record is empty, so the range check comes before any device is created.
    EXPECT_EQ(made, c.made);
    // PCIe backends come first.
    if (c.indices == std::vector<uint64_t>{1}) {
      EXPECT_EQ(world.made[0].io->get_instance_name(), "u");
    }
    manager->exit();
  }
}

TEST(DeviceManagerEnumeration, IndexBeyondTheBackendsIs231) {
  World world;
  world.pcie = {backend("a"), backend("b")};
  auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
  // Fills the manager's list of discovered backends, the list that the indices below are checked
  // against.
  manager->list_zel2_devices("");
  EXPECT_EQ(manager->enumerate_zel2_devices({5}), ZT_ENDPOINT_INVALID_PARAMS);
  // The refused index above must leave the manager usable: a valid index on the same instance
  // still succeeds.
  EXPECT_EQ(manager->enumerate_zel2_devices({1}), ZT_SUCCESS);
  EXPECT_EQ(manager->enumerate_all_devices(nullptr), ZT_ENDPOINT_NOT_AVAILABLE);
}

// Both discoveries return empty lists here, so init fails for each setting and what differs is
// which seam was called. The expected counts also show that "pcie" and "pci" mean the same choice.
TEST(DeviceManagerEnumeration, InterfaceChoosesTheDiscoveries) {
  struct Case {
    const char* interface;
    int pcie_calls;
    int usb_calls;
  };
  for (const Case& c : {Case{"all", 1, 1}, Case{"usb", 0, 1}, Case{"pcie", 1, 0}, Case{"pci", 1, 0}}) {
    SCOPED_TRACE(c.interface);
    zel::testing::ComponentLogCapture log("DeviceManager");
    World world;
    auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
    DeviceManagerConfig config;
    config.device_interface = c.interface;
    EXPECT_FALSE(manager->init(config));
    EXPECT_EQ(world.pcie_calls, c.pcie_calls);
    EXPECT_EQ(world.usb_calls, c.usb_calls);
    EXPECT_EQ(log.count(": no device enumerated"), 1u);
    EXPECT_EQ(log.count(": required endpoints not available"), 1u);
    EXPECT_FALSE(manager->get_list_of_devices());
  }
}

TEST(DeviceManagerEnumeration, SoftDevices) {
  World world;
  auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
  EXPECT_EQ(manager->enumerate_soft_devices({}), ZT_ENDPOINT_NOT_AVAILABLE);
  // Two ids go in but one device comes out: the first id, 7, is used and 9 is ignored.
  EXPECT_EQ(manager->enumerate_soft_devices({7, 9}), ZT_SUCCESS);
  ASSERT_EQ(world.made.size(), 1u);
  // Soft devices are named without the underscore that discovered ones carry, "Device7" against
  // "Device_1".
  EXPECT_EQ(world.made[0].name, "Device7");
  EXPECT_EQ(world.made[0].id, 7u);
  EXPECT_EQ(world.made[0].io->get_instance_name(), "soft_device_zelIO_0");
  EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), (std::vector<uint64_t>{7}));

  // Keyed by the name the manager gave the soft backend, as checked above, so the next soft device
  // fails its init. The status must come back unchanged and device 8 must not be stored.
  world.init_status["soft_device_zelIO_0"] = static_cast<zt_status_code>(1);
  EXPECT_EQ(manager->enumerate_soft_devices({8}), static_cast<zt_status_code>(1));
  EXPECT_FALSE(manager->get_device_by_id(8));
}

// A manager with devices put straight into its maps through enumeration.
class DeviceManagerLists : public ::testing::Test {
 protected:
  // Returns the device as well as registering it, so a test can read last_state and exits or set
  // state_status while the manager holds the same object.
  std::shared_ptr<FakeDevice> add(uint64_t id) {
    auto device = std::make_shared<FakeDevice>("Device_" + std::to_string(id), id, ZT_SUCCESS);
    EXPECT_EQ(manager->enumerate_device(device), ZT_SUCCESS);
    return device;
  }
  // Declared before the manager, so it is already capturing when the manager is built and is still
  // there when the manager is destroyed. Each test gets a new fixture, and with it its own
  // capture.
  zel::testing::ComponentLogCapture log{"DeviceManager"};
  std::shared_ptr<DeviceManager> manager = std::make_shared<DeviceManager>("DeviceManager");
};

// Ids are added as 2, 1, 0 so that the order seen below comes from the manager's sorting and not
// from insertion.
TEST_F(DeviceManagerLists, GoodByIdThenBad) {
  add(2);
  auto one = add(1);
  add(0);
  EXPECT_EQ(manager->update_device_state_as_bad(one), ZT_SUCCESS);
  EXPECT_EQ(one->last_state, ENDPOINT_STATE_FAULT);
  // The good devices come first, ordered by id, then the bad ones. With 1 marked bad that gives 0,
  // 2, 1; a plain sort by id would give 0, 1, 2.
  EXPECT_EQ(ids_of(manager->get_list_of_devices()), (std::vector<uint64_t>{0, 2, 1}));
  EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), (std::vector<uint64_t>{0, 2}));
  ASSERT_TRUE(manager->get_device_by_id(1));
  // A bad device can still be looked up by id, and it is the same object, not a copy.
  EXPECT_EQ(manager->get_device_by_id(1)->get(), one.get());

  // Already bad: refused, maps unchanged.
  EXPECT_EQ(manager->update_device_state_as_bad(one), static_cast<zt_status_code>(1));
  EXPECT_EQ(log.count(": device doesn't exist in the good device list"), 1u);
  EXPECT_EQ(manager->update_device_state_as_good(one), ZT_SUCCESS);
  EXPECT_EQ(one->last_state, ENDPOINT_STATE_ACTIVE);
  EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(manager->update_device_state_as_good(one), static_cast<zt_status_code>(1));
  EXPECT_EQ(manager->update_device_state_as_bad(nullptr), static_cast<zt_status_code>(1));
  EXPECT_EQ(log.count(": provided device is an empty instance"), 1u);
}

// The device's own status comes back from the manager with its number unchanged. Using 17 for one
// direction and 18 for the other shows which call produced it.
TEST_F(DeviceManagerLists, FailedStateChangeKeepsTheDeviceWhereItWas) {
  auto device = add(3);
  device->state_status = 17;
  EXPECT_EQ(manager->update_device_state_as_bad(device), static_cast<zt_status_code>(17));
  EXPECT_EQ(log.count(": setting device state is failed"), 1u);
  EXPECT_EQ(ids_of(manager->get_list_of_good_devices()), (std::vector<uint64_t>{3}));

  device->state_status = 0;
  ASSERT_EQ(manager->update_device_state_as_bad(device), ZT_SUCCESS);
  device->state_status = 18;
  EXPECT_EQ(manager->update_device_state_as_good(device), static_cast<zt_status_code>(18));
  // This text differs from the one logged on the way to bad, which reads "is failed". Neither
  // contains the other, so each count of one belongs to its own direction.
  EXPECT_EQ(log.count(": setting device state failed"), 1u);
  EXPECT_EQ(ids_of(manager->get_list_of_devices()), (std::vector<uint64_t>{3}));
  // With just a bad device left, the full list still has a value while the good list is absent
  // rather than empty.
  EXPECT_FALSE(manager->get_list_of_good_devices());
}

// Counts add up over the whole test, so each message is checked right after the call expected to
// log it, before a later call could log it again.
TEST_F(DeviceManagerLists, NoDeviceAtAll) {
  EXPECT_FALSE(manager->get_list_of_devices());
  EXPECT_EQ(log.count(": good devices doesn't exist"), 1u);
  EXPECT_EQ(log.count(": endpoints are not available"), 1u);
  EXPECT_FALSE(manager->get_device_by_id(0));
  EXPECT_EQ(log.count(": device doesnt exist"), 1u);
  EXPECT_FALSE(manager->devices_by_epid_bitmask(1));
  EXPECT_EQ(log.count(": couldn't fetch list of good devices from device_manager"), 1u);
  EXPECT_TRUE(manager->exit());
  EXPECT_EQ(log.count("No device found"), 1u);
}

// Bit n of the mask stands for the device with id n, so 0b101 asks for ids 0 and 2. Ids without a
// good device are dropped quietly as long as at least one other bit matches.
TEST_F(DeviceManagerLists, EndpointMasks) {
  add(0);
  add(1);
  add(2);
  add(40);
  add(64);  // no mask bit names it
  auto bad = add(5);
  ASSERT_EQ(manager->update_device_state_as_bad(bad), ZT_SUCCESS);
  struct Case {
    uint64_t mask;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases{
      {0b101, {0, 2}},
      {0, {}},
      {uint64_t{1} << 5, {}},  // only a bad device
      {uint64_t{1} << 40, {40}},
      {~uint64_t{0}, {0, 1, 2, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const auto got = manager->devices_by_epid_bitmask(c.mask);
    // Checked apart from the ids because ids_of turns both a missing and an empty list into an
    // empty vector. A mask that matches nothing must give no list at all.
    EXPECT_EQ(got.has_value(), !c.ids.empty());
    EXPECT_EQ(ids_of(got), c.ids);
  }
  // Two of the five masks find no good device: 0, and bit 5, whose device is marked bad. The
  // all-ones mask also covers missing ids but matches four devices, so it is not reported.
  EXPECT_EQ(log.count(": invalid epid bit mask received"), 2u);
}

TEST_F(DeviceManagerLists, ExitExitsTheGoodDevicesOnly) {
  auto good = add(0);
  auto bad = add(1);
  ASSERT_EQ(manager->update_device_state_as_bad(bad), ZT_SUCCESS);
  EXPECT_TRUE(manager->exit());
  EXPECT_EQ(good->exits, 1);
  EXPECT_EQ(bad->exits, 0);
  EXPECT_EQ(log.count("Removed all devices"), 1u);
  // The maps keep their entries.
  EXPECT_EQ(ids_of(manager->get_list_of_devices()), (std::vector<uint64_t>{0, 1}));
}

// Accepts a latency for the active state alone and answers 1 for others. That gives the manager
// one update that succeeds and one that the model itself refuses.
class LatencyModel : public zel::testing::StubModel {
 public:
  using StubModel::StubModel;
  std::optional<double> get_latency(ENDPOINT_STATE state) override {
    auto it = latencies.find(state);
    if (it == latencies.end()) return std::nullopt;
    return it->second;
  }
  uint32_t update_latency(ENDPOINT_STATE state, double latency) override {
    if (state != ENDPOINT_STATE_ACTIVE) return 1;
    latencies[state] = latency;
    return 0;
  }
  std::map<ENDPOINT_STATE, double> latencies;
};

TEST_F(DeviceManagerLists, ModelMapAndLatency) {
  auto first = std::make_shared<LatencyModel>(0x11);
  auto second = std::make_shared<LatencyModel>(0x11);
  EXPECT_TRUE(manager->insert_into_model_map(0x11, first));
  EXPECT_FALSE(manager->insert_into_model_map(0x11, second));
  // The refused second insert must not replace the first model, hence the comparison of pointers
  // and not of ids, which are equal.
  EXPECT_EQ(manager->get_model_by_id(0x11)->get(), first.get());
  EXPECT_FALSE(manager->insert_into_model_map(0x12, nullptr));
  EXPECT_EQ(log.count(": model exist"), 1u);
  EXPECT_EQ(log.count(": model obj is empty"), 1u);

  EXPECT_FALSE(manager->get_model_latency(ENDPOINT_STATE_ACTIVE, 0x11));
  EXPECT_EQ(manager->update_model_latency(0x11, ENDPOINT_STATE_ACTIVE, 2.5), ZT_SUCCESS);
  EXPECT_EQ(manager->get_model_latency(ENDPOINT_STATE_ACTIVE, 0x11), 2.5);
  // The 1 comes from LatencyModel::update_latency, so the model's refusal reaches the caller. An
  // id with no model gets a status of its own, as the next check shows.
  EXPECT_EQ(manager->update_model_latency(0x11, ENDPOINT_STATE_IDLE, 1.0), static_cast<zt_status_code>(1));
  EXPECT_EQ(manager->update_model_latency(0x99, ENDPOINT_STATE_ACTIVE, 1.0), ZT_INFER_MODEL_NOT_FOUND);
  EXPECT_FALSE(manager->get_model_latency(ENDPOINT_STATE_ACTIVE, 0x99));

  EXPECT_TRUE(manager->remove_from_model_map(0x11));
  EXPECT_FALSE(manager->remove_from_model_map(0x11));
  EXPECT_EQ(log.count(": model doesnt exist"), 1u);
  EXPECT_FALSE(manager->get_model_by_id(0x11));
}

TEST_F(DeviceManagerLists, ClientModelMaps) {
  // Only the identity of the client handle matters to the master map.
  auto client = std::shared_ptr<client_manager::IConnectedClient>(
      reinterpret_cast<client_manager::IConnectedClient*>(new char), [](client_manager::IConnectedClient* p) {
        // Cast back to the type that was allocated. Deleting through the interface type would run
        // a destructor on an object that was never constructed.
        delete reinterpret_cast<char*>(p);
      });
  auto map = std::make_shared<model_map::ModelDeviceMap>();
  struct Case {
    const char* message;
    bool client;
    bool map;
  };
  for (const Case& c : {Case{": model device map is empty", true, false}, Case{": client is empty", false, true},
                        Case{": both client and model device map are empty", false, false}}) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(manager->insert_client_model_device_map(c.client ? client : nullptr, c.map ? map : nullptr));
    // The three texts do not contain one another, so each count stays at one although all the
    // cases share the fixture's log.
    EXPECT_EQ(log.count(c.message), 1u);
  }
  // None of the refused inserts may leave an entry behind, even the one that came with a valid
  // client and no map.
  EXPECT_FALSE(manager->get_master_map()->contains(client));
  EXPECT_TRUE(manager->insert_client_model_device_map(client, map));
  EXPECT_TRUE(manager->get_master_map()->contains(client));
  // Takes the entry out again, so the master map is left without this test's client handle.
  manager->get_master_map()->erase(client);
}

TEST(DeviceManagerVersions, FlashVersionFromTheFirstGoodDevice) {
  auto chip = std::make_shared<emulator::EmulatedChip>();
  auto io = emulator::EmulatedZelIO::create(chip, "first");
  World world;
  world.pcie = {io, backend("second")};
  auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
  manager->list_zel2_devices("");
  // Enumerates directly instead of through init, because init would read and record a version
  // itself. Since a recorded version stays, the failing read below has to come before the first
  // successful one.
  ASSERT_EQ(manager->enumerate_all_devices(manager->get_discovered_backends()), ZT_SUCCESS);

  // A failed read records nothing.
  chip->poke(0x10006090, 0x00090909);
  // Makes just the next access fail. The register already holds a readable 9.9.9, so a missing
  // entry is due to the failed read and not to an empty register.
  io->fail_next_access();
  // The failed read is not passed on as an error: the call still reports success and the missing
  // map entry is the sole sign.
  EXPECT_EQ(manager->fetch_device_flash_version(), ZT_SUCCESS);
  EXPECT_EQ(manager->get_current_version_map().count("firmware"), 0u);

  // The low three bytes are major, minor and patch, and the top byte is ignored: 0xAB010203 gives
  // 1, 2, 3, with patch_minor left at 0.
  chip->poke(0x10006090, 0xAB010203);
  EXPECT_EQ(manager->fetch_device_flash_version(), ZT_SUCCESS);
  ASSERT_EQ(manager->get_current_version_map().count("firmware"), 1u);
  const zt_version v = *manager->get_current_version_map().at("firmware");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 3);
  EXPECT_EQ(v.patch_minor, 0);
  // Written once.
  chip->poke(0x10006090, 0x00070707);
  manager->fetch_device_flash_version();
  // The register now says 7, but the first recorded version stays in place for this manager.
  EXPECT_EQ(manager->get_current_version_map().at("firmware")->major, 1);
}

// The first discovered chip failed its bring-up: what clients are shown is
// the version of the chip that came up, not of the one that did not.
TEST(DeviceManagerVersions, FlashVersionSkipsABackendThatFailedBringUp) {
  auto bad_chip = std::make_shared<emulator::EmulatedChip>();
  auto good_chip = std::make_shared<emulator::EmulatedChip>();
  bad_chip->poke(0x10006090, 0x00090909);
  good_chip->poke(0x10006090, 0x00040506);
  World world;
  world.pcie = {emulator::EmulatedZelIO::create(bad_chip, "bad"), emulator::EmulatedZelIO::create(good_chip, "good")};
  // The two chips hold 9.9.9 and 4.5.6, so the recorded version shows which of them was read.
  world.init_status["bad"] = ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  auto manager = std::make_shared<DeviceManager>("DeviceManager", world.seams());
  DeviceManagerConfig config;
  config.device_interface = "pcie";
  ASSERT_TRUE(manager->init(config));
  ASSERT_EQ(manager->get_current_version_map().count("firmware"), 1u);
  const zt_version v = *manager->get_current_version_map().at("firmware");
  EXPECT_EQ(v.major, 4);
  EXPECT_EQ(v.minor, 5);
  EXPECT_EQ(v.patch, 6);
  // Goes further than the version check: the failed chip's version register must not be read at
  // all, not merely have its value discarded.
  EXPECT_EQ(bad_chip->count(emulator::AccessKind::reg_read, 0x10006090), 0u);
}

TEST(DeviceManagerVersions, InitRecordsTheOwnVersions) {
  auto manager = std::make_shared<DeviceManager>("DeviceManager");
  // The result is deliberately not checked, because the versions below are expected whether or not
  // a device came up.
  manager->init(DeviceManagerConfig{});
  const auto& current = manager->get_current_version_map();
  ASSERT_EQ(current.count("sysapi"), 1u);
  // This patch number and the minor number below are fixed expectations and have to move together
  // with the versions that the manager records.
  EXPECT_EQ(current.at("sysapi")->patch, 62);
  ASSERT_EQ(current.count("proxy"), 1u);
  EXPECT_EQ(current.at("proxy")->minor, 4);
  EXPECT_FALSE(manager->get_supported_version_map().empty());
}

// Keys must match exactly: "Proxy" fails on its capital letter and "proxy " on its trailing space,
// so neither case nor blanks are forgiven.
TEST(DeviceManagerVersions, ProductTypesAndReservedHandle) {
  auto manager = std::make_shared<DeviceManager>("DeviceManager");
  const std::vector<std::pair<std::string, ZT_PRODUCT_TYPE>> cases{
      {"proxy", PROXY},         {"pci_driver", PCI_DRIVER},   {"firmware", FIRMWARE}, {"cnn_model", CNN_MODEL},
      {"llm_model", LLM_MODEL}, {"client_lib", CLIENT_LIB},   {"sysapi", SYSAPI},     {"Proxy", INVALID_PRODUCT},
      {"proxy ", INVALID_PRODUCT}, {"", INVALID_PRODUCT}};
  for (const auto& [key, type] : cases) EXPECT_EQ(manager->get_product_type(key), type) << key;
  EXPECT_FALSE(manager->get_reserved_handle());
}

// A flow that records its steps and can throw from one of them.
class StepFlow : public flows::IFlow {
 public:
  // Shared by several flows and the test thread. The mutex guards steps, and the condition
  // variable tells the waiting test that a step was added.
  struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    void add(const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back(s);
      changed.notify_all();
    }
    // The predicate is tested before the first wait, so a step recorded earlier is found at once.
    // After 60 seconds without it the result is false, which fails the test instead of hanging it.
    bool wait_for(const std::string& s) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60), [&] {
        return std::find(steps.begin(), steps.end(), s) != steps.end();
      });
    }
  };
  StepFlow(std::string name, zt_status_code begin_status, std::shared_ptr<Journal> journal, bool throw_in_begin = false)
      : name_(std::move(name)), begin_status_(begin_status), journal_(std::move(journal)), throws_(throw_in_begin) {}
  std::string get_instance_name() override { return name_; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code begin() override {
    // Written before the throw, so a flow that breaks in begin still shows that it was started.
    journal_->add(name_ + ":begin");
    if (throws_) throw std::runtime_error("broken flow");
    return begin_status_;
  }
  flows::status_code_fields wait_for_result() override { return {0, 0, 0, 0}; }
  zt_status_code wait() override {
    journal_->add(name_ + ":wait");
    return ZT_SUCCESS;
  }
  zt_status_code finish() override {
    journal_->add(name_ + ":finish");
    return ZT_SUCCESS;
  }
  // Leaves no trace in the journal, like run and init. The steps a test can compare are begin,
  // wait, finish and changes of state.
  zt_status_code abort() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  flows::FlowState get_flow_state() override { return state_; }
  zt_status_code get_status() override { return ZT_SUCCESS; }
  void set_flow_state(flows::FlowState state) override {
    state_ = state;
    // Records the number of the state and not its name, so "thrower:state3" in the test below
    // depends on the enum's values.
    journal_->add(name_ + ":state" + std::to_string(state));
  }
  std::optional<std::shared_ptr<flows::IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<flows::IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return nullptr; }

 private:
  std::string name_;
  zt_status_code begin_status_;
  std::shared_ptr<Journal> journal_;
  bool throws_;
  flows::FlowState state_ = flows::FLOW_INIT;
};

// Four flows go through one loop in the order they were submitted: a partial success, a failure,
// one that throws and a plain success. The last one proves that the loop survives the others.
TEST(DeviceManagerModelFlowLoop, WaitOnlyAfterSuccessAndAThrowingFlowEndsAlone) {
  auto journal = std::make_shared<StepFlow::Journal>();
  zel::testing::ComponentLogCapture log("DeviceManager");
  auto manager = std::make_shared<DeviceManager>("DeviceManager");
  manager->init(DeviceManagerConfig{});
  EXPECT_FALSE(manager->submit_flow(nullptr));
  // Queued before run starts the loop, so the order of the steps depends on the queue and not on
  // timing.
  EXPECT_TRUE(manager->submit_flow(std::make_shared<StepFlow>("partial", ZT_PARTIAL_SUCCESS, journal)));
  EXPECT_TRUE(manager->submit_flow(std::make_shared<StepFlow>("bad", ZT_ENDPOINT_INVALID_PARAMS, journal)));
  EXPECT_TRUE(manager->submit_flow(std::make_shared<StepFlow>("thrower", ZT_SUCCESS, journal, true)));
  EXPECT_TRUE(manager->submit_flow(std::make_shared<StepFlow>("after", ZT_SUCCESS, journal)));
  manager->run();
  // Waits for the final step of the last flow before exit, so that shutting down cannot cut the
  // sequence short.
  ASSERT_TRUE(journal->wait_for("after:finish"));
  manager->exit();
  // Taken after exit, not before: a flow adding a step needs the same mutex, so holding it across
  // the shutdown could block the loop.
  std::lock_guard<std::mutex> lock(journal->mutex);
  // Partial success counts as success and gets its wait. The failed flow skips wait but is still
  // finished. The throwing one is first moved to state 3, then finished without a wait, and
  // "after" runs through all three steps.
  const std::vector<std::string> expected{
      "partial:begin", "partial:wait", "partial:finish", "bad:begin",  "bad:finish",
      "thrower:begin", "thrower:state3", "thrower:finish", "after:begin", "after:wait", "after:finish"};
  EXPECT_EQ(journal->steps, expected);
  EXPECT_EQ(log.count(": flow instance doesn't exist"), 1u);
}

}  // namespace
