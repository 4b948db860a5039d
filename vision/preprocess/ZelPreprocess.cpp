// The zel_preprocess_ functions: a camera frame letterboxed into the planar,
// shifted input of a detection model whose dimensions come from its file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AppLog.hpp"
#include "GivenSize.hpp"
#include "Letterbox.hpp"
#include "MonotonicClock.hpp"
#include "PlanarPack.hpp"
#include "SimdPath.hpp"
#include "zel_vision_inference.h"
#include "zelclient.h"

using tvx::wox::vision::app_log;
using tvx::wox::vision::AppLevel;
using tvx::wox::vision::kMarginByte;
using tvx::wox::vision::letterbox_plan;
using tvx::wox::vision::LetterboxPlan;
using tvx::wox::vision::monotonic_us;
using tvx::wox::vision::PlaneOrder;
using tvx::wox::vision::SimdPath;

// Init fills the model's figures once and conversions only read them. The two counters are plain
// integers that each successful conversion changes without a lock, so calls on one handle must not
// overlap. The handle owns params until cleanup.
struct zel_preprocess_handle {
  zt_model* params = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  uint64_t size = 0;
  // 1: planes R, G, B; 2 (a one-output model): B, G, R.
  int32_t channel_order = 0;
  uint64_t total_us = 0;
  uint32_t frames = 0;
  SimdPath path = SimdPath::neon;

  uint64_t plane_bytes() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
  // The larger of the size the model file declares and the three planes that are really written,
  // so a small declared size cannot let a short buffer through. For 640 x 640 the planes take 3 *
  // 409600 = 1228800 bytes.
  uint64_t required_bytes() const { return std::max(size, 3 * plane_bytes()); }
};

namespace {

enum class FrameColours { bgr, rgb };

// Shared body of both entry points, which have already checked the pointers and the format. Each
// check, and the one allocation, comes before the first write to the output, so a failed call
// leaves the output's data and its description as they were.
int convert(zel_preprocess_handle* h, const zel_buffer* input, zel_buffer* output, FrameColours colours) {
  const uint64_t required = h->required_bytes();
  if (output->size < required) {
    app_log(AppLevel::error, "Preprocess: output buffer too small (%zu < %zu)\n", static_cast<size_t>(output->size),
            static_cast<size_t>(required));
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (input->data == nullptr || output->data == nullptr) {
    app_log(AppLevel::error, "Preprocess: null buffer data\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (input->width <= 0 || input->height <= 0) {
    app_log(AppLevel::error, "Preprocess: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  // Only BGR, BGRA and RGB get this far, so whatever is not BGRA has three bytes per pixel.
  const int bpp = input->format == ZEL_FORMAT_BGRA ? 4 : 3;
  // Each factor is widened before multiplying, as a product of two large 32-bit extents would
  // overflow in int.
  const uint64_t frame_bytes = static_cast<uint64_t>(input->width) * static_cast<uint64_t>(input->height) *
                               static_cast<uint64_t>(bpp);
  if (tvx::wox::vision::given_size_too_small(*input, frame_bytes)) {
    app_log(AppLevel::error, "Preprocess: input frame too small (%zu < %zu)\n", static_cast<size_t>(input->size),
            static_cast<size_t>(frame_bytes));
    return ZEL_ERROR_INVALID_PARAMS;
  }
  const uint64_t start = monotonic_us();
  const LetterboxPlan plan = letterbox_plan(h->width, h->height, input->width, input->height);

  const auto* source = static_cast<const uint8_t*>(input->data);
  void* scaled = nullptr;
  // A frame that already has the scaled size is packed straight from the caller's memory. A very
  // thin frame can truncate to nothing: 10000 x 5 into 640 x 640 has a factor of 0.064 and a
  // height of 0.32, cut to 0. Resizing would then divide by zero, so it is skipped, no pixel is
  // packed and the output is all margin.
  if ((plan.nw != input->width || plan.nh != input->height) && plan.nw > 0 && plan.nh > 0) {
    const size_t image = static_cast<size_t>(plan.nw) * static_cast<size_t>(plan.nh) * static_cast<size_t>(bpp);
    // The column table sits behind the image, aligned for its entries.
    const size_t table_at = (image + alignof(size_t) - 1) / alignof(size_t) * alignof(size_t);
    // One allocation serves both the pixels and the table. malloc aligns its result for size_t, so
    // rounding the offset up is enough: with 8-byte entries, an image of 27 bytes puts the table
    // at 32.
    scaled = std::malloc(table_at + tvx::wox::vision::nearest_resize_table_bytes(plan.nw));
    if (scaled == nullptr) {
      app_log(AppLevel::error, "Preprocess: failed to allocate resize buffer\n");
      return ZEL_ERROR_NO_MEMORY;
    }
    auto* pixels = static_cast<uint8_t*>(scaled);
    tvx::wox::vision::nearest_resize(source, input->width, input->height, bpp, pixels, plan.nw, plan.nh,
                                     reinterpret_cast<size_t*>(pixels + table_at));
    source = pixels;
  }

  auto* planes = static_cast<uint8_t*>(output->data);
  const uint64_t plane = h->plane_bytes();
  if (plan.nw < h->width) {
    // Columns beside the image: the margin goes everywhere first. An image
    // one column narrower than the model has no left margin but still a
    // right one.
    std::memset(planes, kMarginByte, required);
  } else {
    // The image spans the full width, so packing overwrites its rows completely and only the rows
    // above and below need filling. For 1280 x 720 into 640 x 640 the image has 360 rows from row
    // 140, which leaves 140 * 640 = 89600 bytes on each side. When the spare rows are odd, the
    // extra one falls below.
    const uint64_t row = static_cast<uint64_t>(h->width);
    const uint64_t above = static_cast<uint64_t>(plan.py) * row;
    const uint64_t below_start = static_cast<uint64_t>(plan.py + plan.nh) * row;
    for (int k = 0; k < 3; ++k) {
      uint8_t* p = planes + static_cast<uint64_t>(k) * plane;
      std::memset(p, kMarginByte, above);
      std::memset(p + below_start, kMarginByte, plane - below_start);
    }
  }

  // BGR frames hold red third: plane 0 takes it for order 1; RGB frames the
  // other way round.
  const bool red_first = h->channel_order != 2;
  // The comparison covers four cases: BGR with order 1 and RGB with order 2 swap channels 0 and 2,
  // while BGR with order 2 and RGB with order 1 go straight through.
  const PlaneOrder order =
      (colours == FrameColours::bgr) == red_first ? PlaneOrder::swapped : PlaneOrder::direct;
  tvx::wox::vision::pack_planes(source, plan.nw, plan.nh, bpp, order, planes, h->width, h->height, plan.px, plan.py,
                                h->path);
  // Only now, because source may point into this block while packing. Without a resize the pointer
  // is null, which free accepts.
  std::free(scaled);

  // Only completed frames reach this point, so the average logged at cleanup covers resize, margin
  // fill and packing but no rejected calls.
  h->total_us += monotonic_us() - start;
  ++h->frames;
  output->width = h->width;
  output->height = h->height;
  output->stride = h->width;
  output->channels = h->channels;
  output->format = ZEL_FORMAT_MODEL_INPUT;
  return ZEL_SUCCESS;
}

}  // namespace

extern "C" {

// Loads the model's parameters and copies out what conversions need. *handle is written only on
// success, and the caller then gives the handle back through zel_preprocess_cleanup.
int zel_preprocess_init(const char* model_path, zel_preprocess_handle** handle) {
  if (model_path == nullptr || handle == nullptr) {
    app_log(AppLevel::error, "Preprocess init: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  // The nothrow form turns a failed allocation into a status code, as an exception must not leave
  // through the C interface.
  auto* h = new (std::nothrow) zel_preprocess_handle();
  if (h == nullptr) {
    app_log(AppLevel::error, "Preprocess init: out of memory\n");
    return ZEL_ERROR_NO_MEMORY;
  }
  const zt_status_code status = zt_model_get_parameters_from_file(model_path, &h->params);
  if (status != ZT_SUCCESS || h->params == nullptr) {
    app_log(AppLevel::error, "Preprocess init: failed to load model parameters (status=%d)\n",
            static_cast<int>(status));
    delete h;
    return ZEL_ERROR_CLIENT;
  }
  const zt_model* m = h->params;
  // The planes are laid out from the first input's extents: without an
  // input, or with an extent below 1, there is nothing sound to write.
  if (m->num_inputs < 1 || m->ip_params == nullptr || m->ip_params[0].width <= 0 || m->ip_params[0].height <= 0) {
    app_log(AppLevel::error, "Preprocess init: model %s has no input of positive width and height\n", model_path);
    // From here on the parameters are loaded, so giving up has to release them before the handle
    // that holds their pointer.
    zt_model_free_parameters(h->params);
    delete h;
    return ZEL_ERROR_CLIENT;
  }
  const zt_input_param& in = m->ip_params[0];
  h->width = in.width;
  h->height = in.height;
  const int64_t area = static_cast<int64_t>(h->width) * h->height;
  // The depth is divided by the area, so 1228800 over 640 x 640 gives 3, and a depth that is not
  // above zero counts as 3. The result is only logged and reported in the output buffer; packing
  // writes three planes whatever it says.
  h->channels = area == 0 ? 0 : in.depth > 0 ? static_cast<int32_t>(in.depth / area) : 3;
  h->size = in.size;
  h->channel_order = m->num_outputs == 1 ? 2 : 1;
  h->path = tvx::wox::vision::simd_path_from_environment();
  app_log(AppLevel::info, "Preprocess init: %dx%dx%d, size=%zu bytes, SIMD=%s\n", h->width, h->height, h->channels,
          static_cast<size_t>(h->size), tvx::wox::vision::simd_path_name(h->path));
  *handle = h;
  return ZEL_SUCCESS;
}

// The null checks come first because the format check already reads through input. RGB frames are
// refused here, since their bytes would be packed with red and blue exchanged.
int zel_preprocess_to_model_input(zel_preprocess_handle* handle, const zel_buffer* input, zel_buffer* output) {
  if (handle == nullptr || input == nullptr || output == nullptr) {
    app_log(AppLevel::error, "Preprocess: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (input->format != ZEL_FORMAT_BGR && input->format != ZEL_FORMAT_BGRA) {
    app_log(AppLevel::error, "Preprocess: invalid input format (expected BGR or BGRA)\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  return convert(handle, input, output, FrameColours::bgr);
}

// Takes three-byte RGB only. It differs from the BGR entry in the colour order passed on, which
// flips the choice between direct and swapped planes.
int zel_preprocess_rgb_to_model_input(zel_preprocess_handle* handle, const zel_buffer* input, zel_buffer* output) {
  if (handle == nullptr || input == nullptr || output == nullptr) {
    app_log(AppLevel::error, "Preprocess RGB: invalid parameters\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  if (input->format != ZEL_FORMAT_RGB) {
    app_log(AppLevel::error, "Preprocess RGB: invalid input format (expected RGB)\n");
    return ZEL_ERROR_INVALID_PARAMS;
  }
  return convert(handle, input, output, FrameColours::rgb);
}

int zel_preprocess_get_output_size(zel_preprocess_handle* handle, uint64_t* size) {
  if (handle == nullptr || size == nullptr) return ZEL_ERROR_INVALID_PARAMS;
  *size = handle->size;
  return ZEL_SUCCESS;
}

// Neither result is written if any pointer is null.
int zel_preprocess_get_output_dims(zel_preprocess_handle* handle, int32_t* width, int32_t* height) {
  if (handle == nullptr || width == nullptr || height == nullptr) return ZEL_ERROR_INVALID_PARAMS;
  *width = handle->width;
  *height = handle->height;
  return ZEL_SUCCESS;
}

void zel_preprocess_cleanup(zel_preprocess_handle* handle) {
  if (handle == nullptr) return;
  // The test also keeps the division below from dividing by zero on a handle that never converted
  // a frame.
  if (handle->frames > 0) {
    app_log(AppLevel::info, "Preprocess cleanup: %u frames, avg time: %llu us\n", handle->frames,
            static_cast<unsigned long long>(handle->total_us / handle->frames));
  }
  zt_model_free_parameters(handle->params);
  delete handle;
}

}  // extern "C"
