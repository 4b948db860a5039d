// The session's endpoint table: fills from the proxy's endpoint-list records,
// the default groups, lookups by mask, refreshes and releases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ApiFixture.hpp"
#include "endpoints/ZtEndpoint.hpp"

namespace zel::api_test {
namespace {

using tvx::wox::client_lib::ZtEndpoint;

// Interface types as the records carry them. The tests pass endpoint_records one type per
// endpoint, in table order.
constexpr uint32_t kPcie = 1;
constexpr uint32_t kUsb = 2;

// Passes a count and a byte size that agree with the records; the tests of mismatched sizes call
// init directly.
zt_status_code fill(ZtEndpoint& table, zt_session* session, const std::vector<proxy_resp_ep_list_payload>& records) {
  return table.init(session, records.data(), static_cast<int>(records.size()),
                    records.size() * sizeof(proxy_resp_ep_list_payload));
}

TEST(EndpointTableTest, FillsEndpointRecordsAndTheDefaultGroups) {
  ZtEndpoint table;
  zt_session session{};
  // An interface type other than PCIe or USB belongs to the all group only.
  auto records = endpoint_records({kPcie, kUsb, 7, kPcie});
  ASSERT_EQ(fill(table, &session, records), ZT_SUCCESS);
  ASSERT_EQ(table.get_endpoint_count(), 4);

  zt_endpoint* list = table.get_endpoint_list();
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Endpoint i owns bit i, so the four masks are 1, 2, 4 and 8 and a group can be described by
    // combining them.
    EXPECT_EQ(list[i].mask, uint64_t{1} << i);
    EXPECT_EQ(list[i].session, &session);
    EXPECT_EQ(list[i].count, 1);
    EXPECT_EQ(list[i].group_type, ZT_ENDPOINT_GROUP_TYPE_NONE);
    const zt_endpoint_details* d = list[i].details[0];
    EXPECT_EQ(d->device_id, 2u);
    EXPECT_EQ(d->vendor_id, 0x1e50u);
    // Values that change with the index show up an endpoint filled from the wrong record: endpoint
    // 2 must have 0x12 here.
    EXPECT_EQ(d->gpio0, 0x10u + i);
    EXPECT_EQ(d->gpio1, 0x20u + i);
    EXPECT_EQ(d->device_uid, 0xabc0u + i);
    EXPECT_EQ(d->reserved, 0u);
    EXPECT_STREQ(d->chip->id, ("ZEL2-" + std::to_string(i)).c_str());
    EXPECT_STREQ(d->chip->rev, "B0");
    EXPECT_EQ(d->chip->neural_processor_count, 16u);
    EXPECT_EQ(d->chip->l2_memory_size, 8u << 20);
    EXPECT_STREQ(d->dram->vendor_name, "Micron");
    // The low 32 bits of the 64-bit size.
    EXPECT_EQ(d->dram->size, 0x4000'0000u);
    EXPECT_EQ(d->dram->io_width, 4);
    EXPECT_EQ(d->iface->type, field(records[i].iface.type));
    EXPECT_EQ(d->iface->bus_num, 3u + i);
    EXPECT_EQ(d->iface->port_num, 9u);
    // Only PCIe endpoints get a path. For others the pointer is null rather than an empty string,
    // so readers have to check it.
    if (records[i].iface.type == kPcie)
      EXPECT_STREQ(d->iface->sysfs_path, records[i].iface.sysfs_path);
    else
      EXPECT_EQ(d->iface->sysfs_path, nullptr);
  }

  struct Expected {
    zt_endpoint* group;
    uint64_t mask;
    int32_t count;
    ZT_ENDPOINT_GROUP_TYPE type;
    // Positions in the endpoint list, in the order in which the group has to hold them.
    std::vector<int> members;
  };
  // A group's mask combines the bits of its members: endpoints 0 and 3 are PCIe, so 1 | 8 = 0x9,
  // and all four give 1 | 2 | 4 | 8 = 0xf.
  const Expected groups[] = {
      {table.get_endpoint_default_all_group(), 0xf, 4, ZT_ENDPOINT_GROUP_TYPE_ALL, {0, 1, 2, 3}},
      {table.get_endpoint_default_pcie_group(), 0x9, 2, ZT_ENDPOINT_GROUP_TYPE_PCIE, {0, 3}},
      {table.get_endpoint_default_usb_group(), 0x2, 1, ZT_ENDPOINT_GROUP_TYPE_USB, {1}},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.type);
    ASSERT_NE(g.group, nullptr);
    EXPECT_EQ(g.group->mask, g.mask);
    EXPECT_EQ(g.group->count, g.count);
    EXPECT_EQ(g.group->group_type, g.type);
    EXPECT_EQ(g.group->session, &session);
    // Compares pointers: a group shares the details of its endpoints instead of copying them, so a
    // refresh in place shows in both.
    for (size_t k = 0; k < g.members.size(); ++k) EXPECT_EQ(g.group->details[k], list[g.members[k]].details[0]);
  }
}

TEST(EndpointTableTest, CopiesFullWidthTextsWithABound) {
  auto records = endpoint_records({kPcie});
  // Filled to the last byte, the fields carry no terminator, so a plain string copy would run on
  // into the next field. The table has to stop at the field's width and add its own terminator,
  // giving lengths of 10, 10 and 8192 below.
  std::memset(records[0].chip.id, 'A', sizeof records[0].chip.id);
  std::memset(records[0].dram.vendor_name, 'V', sizeof records[0].dram.vendor_name);
  std::memset(records[0].iface.sysfs_path, 'p', sizeof records[0].iface.sysfs_path);
  ZtEndpoint table;
  ASSERT_EQ(fill(table, nullptr, records), ZT_SUCCESS);
  const zt_endpoint_details* d = table.get_endpoint_list()[0].details[0];
  EXPECT_EQ(std::string(d->chip->id), std::string(10, 'A'));
  EXPECT_EQ(std::string(d->dram->vendor_name), std::string(10, 'V'));
  EXPECT_EQ(std::strlen(d->iface->sysfs_path), 8192u);
}

TEST(EndpointTableTest, FindsEndpointsBySingleBitMasksOnly) {
  ZtEndpoint table;
  // A lookup in a table that was never filled returns null.
  EXPECT_EQ(table.get_endpoint(1), nullptr);
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kPcie, kPcie})), ZT_SUCCESS);
  // An index of -1 means nothing is found. With two endpoints only masks 1 and 2 match: 0 names
  // none, 3 names two at once, and bits 5 and 63 lie beyond the table.
  const struct {
    uint64_t mask;
    int index;
  } cases[] = {{1, 0}, {2, 1}, {0, -1}, {3, -1}, {uint64_t{1} << 5, -1}, {uint64_t{1} << 63, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    zt_endpoint* found = table.get_endpoint(c.mask);
    if (c.index < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, &table.get_endpoint_list()[c.index]);
  }
}

TEST(EndpointTableTest, RefusesRecordsThatDoNotFitAndKeepsTheTable) {
  ZtEndpoint table;
  auto records = endpoint_records({kPcie, kUsb});
  ASSERT_EQ(fill(table, nullptr, records), ZT_SUCCESS);
  zt_endpoint* list = table.get_endpoint_list();

  // No records is a success that changes nothing; the table still has its two endpoints at the end
  // of the test.
  EXPECT_EQ(table.init(nullptr, records.data(), 0, 0), ZT_SUCCESS);
  // Three records are announced but the bytes hold two; accepting this would read past the buffer.
  EXPECT_EQ(table.init(nullptr, records.data(), 3, 2 * sizeof(proxy_resp_ep_list_payload)), ZT_ENDPOINT_INVALID_PARAMS);
  // One byte short of two whole records is refused too, not rounded down to one record.
  EXPECT_EQ(table.init(nullptr, records.data(), 2, 2 * sizeof(proxy_resp_ep_list_payload) - 1),
            ZT_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(table.init(nullptr, records.data(), -1, 0), ZT_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(table.init(nullptr, nullptr, 1, 0), ZT_ENDPOINT_INVALID_PARAMS);
  // The same pointer and count as before: a refused fill leaves the earlier table valid for
  // whoever holds it.
  EXPECT_EQ(table.get_endpoint_list(), list);
  EXPECT_EQ(table.get_endpoint_count(), 2);
}

TEST(EndpointTableTest, RefreshUpdatesInPlaceAndKeepsGroupsAndFirstPaths) {
  ZtEndpoint table;
  auto records = endpoint_records({kPcie, kUsb});
  ASSERT_EQ(fill(table, nullptr, records), ZT_SUCCESS);
  // Both addresses are kept to show that a refresh with the same count and interface types writes
  // into the existing storage, so pointers already handed out stay good.
  zt_endpoint* list = table.get_endpoint_list();
  zt_endpoint_details** all_details = table.get_endpoint_default_all_group()->details;

  copy_text(records[0].chip.id, sizeof records[0].chip.id, "RENAMED");
  copy_text(records[0].iface.sysfs_path, sizeof records[0].iface.sysfs_path, "/sys/elsewhere");
  records[1].dram.vendor_id = 0x77;
  ASSERT_EQ(fill(table, nullptr, records), ZT_SUCCESS);
  EXPECT_EQ(table.get_endpoint_list(), list);
  EXPECT_EQ(table.get_endpoint_default_all_group()->details, all_details);
  EXPECT_STREQ(list[0].details[0]->chip->id, "RENAMED");
  // The path stays as first filled although the new record says "/sys/elsewhere", while the chip
  // id and the DRAM vendor follow the new records.
  EXPECT_STREQ(list[0].details[0]->iface->sysfs_path, "/sys/bus/pci/devices/0000:00:00.0");
  EXPECT_EQ(list[1].details[0]->dram->vendor_id, 0x77u);
}

TEST(EndpointTableTest, RefreshWithAnotherCountOrInterfaceRebuildsTheTable) {
  ZtEndpoint table;
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kPcie, kPcie})), ZT_SUCCESS);
  // Growing from two to three endpoints rebuilds the table: the masks 1, 2 and 4 combine to 0x7,
  // and mask 4 now finds the third endpoint.
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kPcie, kUsb, kUsb})), ZT_SUCCESS);
  EXPECT_EQ(table.get_endpoint_count(), 3);
  EXPECT_EQ(table.get_endpoint_default_all_group()->mask, 0x7u);
  EXPECT_EQ(table.get_endpoint_default_usb_group()->count, 2);
  EXPECT_NE(table.get_endpoint(4), nullptr);

  ASSERT_EQ(fill(table, nullptr, endpoint_records({kUsb})), ZT_SUCCESS);
  EXPECT_EQ(table.get_endpoint_count(), 1);
  EXPECT_EQ(table.get_endpoint(2), nullptr);
  // A group without members still exists, with a count of 0, so it can be read without a null
  // check once the table is filled.
  EXPECT_EQ(table.get_endpoint_default_pcie_group()->count, 0);

  // Same count, one endpoint moved from PCIe to USB: the groups follow.
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kPcie, kUsb})), ZT_SUCCESS);
  // The count alone does not show this change, so the interface types have to be compared as well.
  // Both endpoints are USB now, hence the mask 1 | 2 = 0x3.
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kUsb, kUsb})), ZT_SUCCESS);
  EXPECT_EQ(table.get_endpoint_default_pcie_group()->count, 0);
  EXPECT_EQ(table.get_endpoint_default_usb_group()->count, 2);
  EXPECT_EQ(table.get_endpoint_default_usb_group()->mask, 0x3u);
}

TEST(EndpointTableTest, GettersAreNullBeforeTheFirstFillAndAfterDestroy) {
  ZtEndpoint table;
  EXPECT_EQ(table.get_endpoint_list(), nullptr);
  EXPECT_EQ(table.get_endpoint_default_all_group(), nullptr);
  EXPECT_EQ(table.get_endpoint_default_pcie_group(), nullptr);
  EXPECT_EQ(table.get_endpoint_default_usb_group(), nullptr);
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kPcie})), ZT_SUCCESS);
  EXPECT_NE(table.get_endpoint_default_all_group(), nullptr);
  // Destroying brings back the state before the first fill: count 0, null getters and no matches.
  EXPECT_EQ(table.destroy(), 0);
  EXPECT_EQ(table.get_endpoint_count(), 0);
  EXPECT_EQ(table.get_endpoint_list(), nullptr);
  EXPECT_EQ(table.get_endpoint_default_all_group(), nullptr);
  EXPECT_EQ(table.get_endpoint(1), nullptr);
  // A table emptied once fills again.
  ASSERT_EQ(fill(table, nullptr, endpoint_records({kUsb, kUsb})), ZT_SUCCESS);
  EXPECT_EQ(table.get_endpoint_default_usb_group()->count, 2);
}

}  // namespace
}  // namespace zel::api_test
