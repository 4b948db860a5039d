/*
 * Checks how buffer sets for a model are sized, placed and released in three forms: plain memory,
 * an area of shared memory, and inputs named by file descriptors. Each buffer test writes a small
 * model file, reads it back through ModelFile, and takes one BufferSet through alloc_buffers, the
 * fill call of its form and the matching free call. MemoryManager is a singleton, so the shared
 * area and its free list carry over between tests in one process. For this reason tests that
 * allocate from the area give everything back, and several check that nothing is left allocated.
 */
#include "utils/MemoryManager.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "FrameTestSupport.hpp"
#include "LlmModelFile.hpp"
#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "utils/FsUtils.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
using frame_test::BufferSet;
using tvx::wox::modelrun::config::ConnectionParameters;
using tvx::wox::modelrun::utils::BufferForm;
using tvx::wox::modelrun::utils::MemoryManager;
using ::testing::HasSubstr;

// Expected offsets are written as multiples of this, since blocks in the area start on page
// boundaries.
constexpr uint64_t kPage = 4096;

// A model record read from a model file written by the fixtures.
class ModelFile {
 public:
  // A failed read does not throw or assert here. The status is kept instead, so a test should
  // check status() before it uses get().
  explicit ModelFile(const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / "model.ztm";
    mf::write_model_file(path, bytes);
    status_ = zt_model_get_parameters_from_file(path.c_str(), &model_);
  }
  // Runs before dir_ is destroyed, so the record is released while the directory object still
  // exists. A read that left the pointer null has nothing to free.
  ~ModelFile() {
    if (model_ != nullptr) zt_model_free_parameters(model_);
  }
  zt_model* get() const { return model_; }
  zt_status_code status() const { return status_; }

 private:
  zel::testing::TempDir dir_;
  zt_model* model_ = nullptr;
  zt_status_code status_ = ZT_FAILURE_UNKOWN;
};

// Inputs of the given byte counts (width x 1 x 1 channel) and outputs likewise.
std::vector<uint8_t> zel2_model(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
  // Starts from the classification fixture and replaces only its inputs and outputs, so the rest
  // of the model stays as the fixture defines it.
  mf::Zel2Model model = mf::classification_model();
  model.inputs.clear();
  model.outputs.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    mf::Zel2Input in;
    in.blob_id = static_cast<int32_t>(i);
    in.io_order = static_cast<int32_t>(i);
    in.layer_id = static_cast<int32_t>(i);
    // The whole byte count goes into the width: 150528 x 1 x 1 gives an input of 150528 bytes.
    in.width = inputs[i];
    in.height = 1;
    in.channels = 1;
    model.inputs.push_back(in);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    mf::Zel2Output out;
    // Output ids start at 10 and input ids at 0, so the two ranges stay apart for up to ten
    // inputs.
    out.blob_id = static_cast<int32_t>(10 + i);
    out.io_order = static_cast<int32_t>(i);
    out.channels = outputs[i];
    out.num_classes = outputs[i];
    model.outputs.push_back(out);
  }
  return mf::build_zel2_model(model);
}

// The shared-memory path is set whatever the argument, so the argument alone picks between the two
// shared forms: exactly "enable" gives descriptors, other text gives plain shared memory.
ConnectionParameters connection(const std::string& sfd) {
  ConnectionParameters c;
  c.type = "unix";
  c.shm_mem_file_path = frame_test::area_path();
  c.sfd_connection = sfd;
  return c;
}

// F_GETFD fails on a number that is not open. Success says only that the number is in use, not
// which file it refers to.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Descriptors of this process open on `path`.
int open_on(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry in /proc/self/fd is a link to the open file, so `path` must be spelled as the
    // kernel reports it. With the error code, an unreadable link gives an empty path that does not
    // match, instead of an exception that ends the count.
    if (fs::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// The path is looked at first: with no shared-memory file even "enable" gives raw buffers. Only
// with a path set does the descriptor setting matter.
TEST(MemoryManagerTest, BufferFormFollowsTheConnectionSection) {
  ConnectionParameters c;
  c.sfd_connection = "enable";
  EXPECT_EQ(tvx::wox::modelrun::utils::buffer_form(c), BufferForm::raw) << "no shared-memory file";
  c.shm_mem_file_path = "/dev/shm/x";
  EXPECT_EQ(tvx::wox::modelrun::utils::buffer_form(c), BufferForm::sfd);
  // The comparison is case-sensitive, so "Enable" falls back to the shm form.
  c.sfd_connection = "Enable";
  EXPECT_EQ(tvx::wox::modelrun::utils::buffer_form(c), BufferForm::shm);
}

// Two inputs of different sizes show that each blob gets its own size from the model and not a
// common one.
TEST(MemoryManagerTest, RawSetsHaveTheModelsSizesZeroFilled) {
  ModelFile model(zel2_model({150528, 1000}, {4000}));
  ASSERT_EQ(model.status(), ZT_SUCCESS);
  ASSERT_EQ(model.get()->num_inputs, 2);
  auto* memory = MemoryManager::get_instance();
  BufferSet set;
  memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                        connection(""));
  // The texts naming output descriptors belong to the sfd form only, so this set has none.
  EXPECT_EQ(set.op_fd_texts, nullptr);
  // The fill calls return 1 on success and -1 on failure, so the result must not be tested as a
  // plain boolean: -1 would count as true.
  ASSERT_EQ(memory->fill_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers), 1);
  const struct {
    const zt_blob& blob;
    void* buffer;
    uint64_t size;
  } expected[] = {{set.ip_blobs[0], set.ip_buffers[0], 150528},
                  {set.ip_blobs[1], set.ip_buffers[1], 1000},
                  {set.op_blobs[0], set.op_buffers[0], 4000}};
  for (const auto& e : expected) {
    // In the raw form the blob points straight at the buffer, with no descriptor in between and an
    // offset of 0.
    EXPECT_EQ(e.blob.data, e.buffer);
    EXPECT_EQ(e.blob.size, e.size);
    EXPECT_EQ(e.blob.offset, 0u);
    EXPECT_EQ(e.blob.blob_type, ZT_BLOB_TYPE_RAW_POINTER);
    const auto* bytes = static_cast<const uint8_t*>(e.buffer);
    EXPECT_TRUE(std::all_of(bytes, bytes + e.size, [](uint8_t b) { return b == 0; }));
  }
  memory->free_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  // The free call takes the pointers by reference and clears them, so the set cannot go on
  // pointing at released memory.
  EXPECT_EQ(set.ip_blobs, nullptr);
  EXPECT_EQ(set.ip_buffers, nullptr);
  EXPECT_EQ(set.op_blobs, nullptr);
  EXPECT_EQ(set.op_buffers, nullptr);
}

TEST(MemoryManagerTest, LlmSizesApplyToEveryInputAndOutput) {
  {
    ModelFile model(zel2_model({100, 200}, {300}));
    ASSERT_EQ(model.status(), ZT_SUCCESS);
    auto* memory = MemoryManager::get_instance();
    BufferSet set;
    memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                          connection(""));
    // The last two arguments replace the model's own sizes: both inputs become 4096 bytes instead
    // of 100 and 200, and the output 8192 instead of 300.
    memory->fill_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, 4096, 8192);
    for (int32_t i = 0; i < model.get()->num_inputs; ++i) EXPECT_EQ(set.ip_blobs[i].size, 4096u);
    for (int32_t i = 0; i < model.get()->num_outputs; ++i) EXPECT_EQ(set.op_blobs[i].size, 8192u);
    memory->free_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  }
}

TEST(MemoryManagerTest, SharedMemorySetsCarryRequestedSizesAtPageOffsets) {
  auto* memory = frame_test::area();
  // Stops here if the area could not be mapped, as the pointer arithmetic below needs a valid base
  // address.
  ASSERT_NE(memory->get_buf(), nullptr);
  ModelFile model(zel2_model({100, 5000}, {300}));
  ASSERT_EQ(model.status(), ZT_SUCCESS);
  // The input blobs store the address of this descriptor, not a copy, so it has to outlive every
  // use of the set.
  zt_shm_descriptor shm{5, nullptr, memory->get_fd(), memory->get_size(), 0, 0};
  BufferSet set;
  memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                        connection("disable"));
  ASSERT_EQ(
      memory->fill_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm), 1);
  EXPECT_EQ(set.ip_blobs[0].offset, 0u) << "a fresh area";
  // The first input asks for 100 bytes but takes a full page, so the second starts at 4096. That
  // one needs 5000 bytes, takes 8192, and puts the output at 4096 + 8192 = 12288.
  EXPECT_EQ(set.ip_blobs[1].offset, kPage);
  EXPECT_EQ(set.op_blobs[0].offset, 3 * kPage) << "5000 bytes take two pages";
  const uint64_t sizes[] = {100, 5000};
  for (int i = 0; i < 2; ++i) {
    // Blobs carry the requested size and not the page-rounded one, so the reader sees 100 bytes
    // and not 4096.
    EXPECT_EQ(set.ip_blobs[i].size, sizes[i]);
    EXPECT_EQ(set.ip_blobs[i].data, &shm);
    EXPECT_EQ(set.ip_blobs[i].blob_type, ZT_BLOB_TYPE_SHM_DESCRIPTOR);
    // The process reaches a buffer by address and the other side by offset. Both must name the
    // same byte, so the address minus the start of the area has to equal the offset.
    EXPECT_EQ(static_cast<char*>(set.ip_buffers[i]) - static_cast<char*>(memory->get_buf()),
              static_cast<ptrdiff_t>(set.ip_blobs[i].offset));
  }
  EXPECT_EQ(set.op_blobs[0].size, 300u);
  memory->free_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  // A single free block means that the freed pieces were also merged again, not just returned.
  EXPECT_EQ(memory->shm()->free_blocks().size(), 1u) << "everything given back";
}

// Both shared forms run through the same failure. The message "unable to find addr" comes from
// looking up an address that was not allocated, so its absence shows that no offset was requested
// for the failed allocation.
TEST(MemoryManagerTest, FullAreaFailsTheSetWithoutAskingANullOffset) {
  auto* memory = frame_test::area();
  ModelFile model(zel2_model({100}, {300, 300}));
  zt_shm_descriptor shm{5, nullptr, memory->get_fd(), memory->get_size(), 0, 0};
  for (BufferForm form : {BufferForm::shm, BufferForm::sfd}) {
    BufferSet set;
    memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                          connection(form == BufferForm::sfd ? "enable" : ""));
    ::testing::internal::CaptureStderr();
    // Outputs larger than the whole area.
    const uint64_t too_large = uint64_t{8} << 20;
    // Each output asks for 8 << 20 = 8388608 bytes, twice the 4 MiB of the area, so the set fails
    // however empty the area is.
    const int32_t result =
        form == BufferForm::shm
            ? memory->fill_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm,
                                       0, too_large)
            : memory->fill_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm,
                                       set.op_fd_texts, 0, too_large);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_THAT(err, HasSubstr("out of shared memory"));
    EXPECT_THAT(err, HasSubstr("no shared memory for the buffer set"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("unable to find addr")));
    // A set whose fill failed still has to be freed with the call of its own form. That call must
    // cope with entries that were not filled.
    if (form == BufferForm::shm)
      memory->free_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
    else
      memory->free_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers,
                               set.op_fd_texts);
    // Shows that the failed set kept no part of the area, even for buffers placed before the
    // failure.
    EXPECT_EQ(memory->shm()->free_blocks().size(), 1u);
    EXPECT_EQ(memory->shm()->allocation_count(), 0u);
  }
}

// The size comes in as 64 bits while the area counts in 32. INT32_MAX + 1 = 2147483648 would turn
// negative if narrowed, so it is refused, and the message must show the number as it was passed.
TEST(MemoryManagerTest, AllocShmRefusesSizesThatAreNotPositive) {
  auto* memory = frame_test::area();
  for (int64_t size : {int64_t{0}, int64_t{-4}, int64_t{INT32_MAX} + 1}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(memory->alloc_shm(size), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(" unable to allocate memory: size= " + std::to_string(size)));
  }
  EXPECT_EQ(memory->shm()->allocation_count(), 0u);
  // A null address is answered with false, not with an exception.
  EXPECT_FALSE(memory->free_shm(nullptr));
}

// A second init succeeds without doing anything: the descriptor stays the same and the size
// remains 4 << 20 = 4194304 bytes, not the 8 MiB asked for. Buffers already handed out from the
// first area therefore stay valid.
TEST(MemoryManagerTest, SecondInitKeepsTheFirstArea) {
  auto* memory = frame_test::area();
  const int fd = memory->get_fd();
  const std::string other = frame_test::unique_shm_path("other");
  EXPECT_TRUE(memory->init_shm(other, 8));
  EXPECT_EQ(memory->get_fd(), fd);
  EXPECT_EQ(memory->get_size(), 4 << 20);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(memory->get_instance_name(), "MemoryManager");
}

TEST(MemoryManagerTest, DescriptorSetsNameInputsByOpenDescriptorsAndOutputsByTheArea) {
  auto* memory = frame_test::area();
  ModelFile model(zel2_model({64, 32}, {128}));
  zt_shm_descriptor shm{5, nullptr, memory->get_fd(), memory->get_size(), 0, 0};
  BufferSet set;
  memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                        connection("enable"));
  // Allocated by alloc_buffers for this form only. The fill call writes the descriptor numbers
  // into these texts.
  ASSERT_NE(set.op_fd_texts, nullptr);
  ASSERT_EQ(memory->fill_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm,
                                     set.op_fd_texts),
            1);
  EXPECT_EQ(set.ip_blobs[0].blob_type, ZT_BLOB_TYPE_FD);
  EXPECT_EQ(set.ip_blobs[0].size, 64u);
  EXPECT_EQ(set.ip_blobs[1].size, 32u);
  // Blob and buffer share one piece of text. When the loader later writes a descriptor number into
  // the buffer, the blob names that descriptor without another update.
  EXPECT_EQ(set.ip_blobs[0].data, set.ip_buffers[0]);
  // All outputs live in the shared area, so their text is the decimal number of the area's own
  // descriptor, and the offset tells them apart.
  EXPECT_EQ(std::string(set.op_fd_texts[0]), std::to_string(memory->get_fd()));
  EXPECT_EQ(set.op_blobs[0].data, set.op_fd_texts[0]);
  EXPECT_EQ(set.op_blobs[0].blob_type, ZT_BLOB_TYPE_FD);
  EXPECT_EQ(static_cast<char*>(set.op_buffers[0]) - static_cast<char*>(memory->get_buf()),
            static_cast<ptrdiff_t>(set.op_blobs[0].offset));

  // The loader opens one descriptor per input file.
  zel::testing::TempDir dir;
  // The file lengths match the two input sizes, 64 and 32 bytes.
  frame_test::write_file(dir / "a", std::string(64, 'a'));
  frame_test::write_file(dir / "b", std::string(32, 'b'));
  tvx::wox::modelrun::utils::FsUtils files(model.get(), connection("enable"));
  ASSERT_TRUE(files.load_int8pp_raw_image({(dir / "a").string(), (dir / "b").string()}, set.ip_buffers).first);
  // The input buffers hold decimal text, not file contents: the loader leaves the bytes in the
  // file and passes on only its descriptor number.
  const int fd_a = std::stoi(static_cast<char*>(set.ip_buffers[0]));
  const int fd_b = std::stoi(static_cast<char*>(set.ip_buffers[1]));
  char first = 0;
  EXPECT_EQ(::pread(fd_a, &first, 1, 0), 1);
  EXPECT_EQ(first, 'a');

  // The request that took fd_b closed it and the number went to another file:
  // freeing the set must leave that one open.
  ::close(fd_b);
  // open() returns the lowest free number, which should be the one just closed. The assertion
  // guards this, because without the reuse the check after the free would prove nothing.
  const int reused = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(reused, fd_b);
  memory->free_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers,
                           set.op_fd_texts);
  EXPECT_FALSE(is_open(fd_a)) << "a descriptor not handed over is closed with its set";
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
  EXPECT_EQ(set.op_fd_texts, nullptr);
  EXPECT_EQ(memory->shm()->allocation_count(), 0u);
}

// A set can be loaded again and again for new files. Each load has to release what the previous
// one opened, or the process would run out of descriptors.
TEST(MemoryManagerTest, ReloadingASetClosesTheDescriptorItReplaces) {
  auto* memory = frame_test::area();
  ModelFile model(zel2_model({8}, {8}));
  zt_shm_descriptor shm{5, nullptr, memory->get_fd(), memory->get_size(), 0, 0};
  BufferSet set;
  memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts,
                        connection("enable"));
  memory->fill_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm,
                           set.op_fd_texts);
  zel::testing::TempDir dir;
  frame_test::write_file(dir / "a", std::string(8, 'a'));
  tvx::wox::modelrun::utils::FsUtils files(model.get(), connection("enable"));
  ASSERT_TRUE(files.load_int8pp_raw_image({(dir / "a").string()}, set.ip_buffers).first);
  // The descriptor and the set's private duplicate.
  EXPECT_EQ(open_on(dir / "a"), 2);
  // The second load opens two descriptors again. If the first pair stayed open, the count would be
  // 4.
  ASSERT_TRUE(files.load_int8pp_raw_image({(dir / "a").string()}, set.ip_buffers).first);
  EXPECT_EQ(open_on(dir / "a"), 2) << "the replaced descriptor was closed";
  // Reads the number again, since the second load rewrote the text in the buffer.
  const int second = std::stoi(static_cast<char*>(set.ip_buffers[0]));
  EXPECT_TRUE(is_open(second));
  memory->free_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers,
                           set.op_fd_texts);
  // Both the descriptor and its duplicate must go with the set.
  EXPECT_EQ(open_on(dir / "a"), 0);
}

TEST(MemoryManagerTest, AreaFileIsDeletedAtExit) {
  // A re-executed child has a singleton of its own; the path travels in the
  // environment, which it inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kVariable = "MODELRUN_TEST_EXIT_AREA";
  // The first run, in the parent, chooses the path. The child runs this test body again from the
  // top, finds the variable set and keeps the same path, so both look at one file.
  if (std::getenv(kVariable) == nullptr) ::setenv(kVariable, frame_test::unique_shm_path("exit").c_str(), 1);
  // Copied into a string because the pointer from getenv does not survive the unsetenv at the end.
  const std::string path = std::getenv(kVariable);
  // The child reports 0 only if the area was created and its file existed. It leaves through
  // std::exit, which destroys static objects; std::_Exit would skip that and leave the file
  // behind.
  EXPECT_EXIT(
      {
        auto* memory = MemoryManager::get_instance();
        std::exit(memory->init_shm(path, 1) && fs::exists(path) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(path));
  ::unsetenv(kVariable);
}

}  // namespace
