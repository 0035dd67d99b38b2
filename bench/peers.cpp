// bench/peers.cpp
//
// The peer scalers of the benchmark, wrapped as Methods: OpenCV's cv::resize (two
// interpolation flags) and pixman's nearest-filtered composite.

#include "peers.h"

#include <pixman.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace qzxf_bench {

namespace {

// The cv::Mat only points at the image's memory and neither copies nor frees it, so the image must
// outlive the header. No row step is passed, so rows must be packed. A pixel becomes bpp 8-bit
// channels, 4 bytes giving CV_8UC4.
cv::Mat Wrap(TiledImage* image) {
  return cv::Mat(image->height(), image->width(), CV_8UC(image->bpp()), image->data());
}

// Each call wraps the buffers in cv::Mat headers and resizes (or flips), as a one-shot caller
// does.
class OpenCvMethod : public Method {
 public:
  explicit OpenCvMethod(bool exact) : exact_(exact) {}
  std::string Name() const override { return exact_ ? "cv NEAREST_EXACT" : "cv NEAREST"; }
  // A refusal returns before src_ and dst_ are replaced. flip_ is reset first so that a mirrored
  // job does not leave its setting to the next one. The reduction test divides integers: 100000 /
  // 3 = 33333 is refused, 100000 / 4 = 25000 passes.
  std::string Prepare(const Job& job) override {
    flip_ = false;
    for (std::size_t p = 0; p < job.src.size(); ++p) {
      if (job.src[p]->bpp() > CV_CN_MAX)
        return "more channels than cv::Mat holds";
      // Seen to crash (a read outside the source) on 100000 pixels cut to 3.
      if (exact_ && (job.src[p]->width() / job.dst[p]->width() >= 32768 ||
                     job.src[p]->height() / job.dst[p]->height() >= 32768))
        return "cv::resize NEAREST_EXACT crashes on a reduction by 2^15 or more";
      if (job.mirrorX) {
        if (job.src[p]->width() != job.dst[p]->width() ||
            job.src[p]->height() != job.dst[p]->height()) {
          return "cv::resize cannot mirror";
        }
        // One flag serves all planes, because a mirrored job with a plane that changes size is
        // refused above.
        flip_ = true;
      }
    }
    src_ = job.src;
    dst_ = job.dst;
    return std::string();
  }
  void Run() override {
    for (std::size_t p = 0; p < src_.size(); ++p) {
      const cv::Mat s = Wrap(src_[p]);
      cv::Mat d = Wrap(dst_[p]);
      if (flip_) {
        cv::flip(s, d, 1);
      } else {
        // With a destination size given, the zero scale factors are worked out from the two sizes.
        cv::resize(s, d, d.size(), 0, 0, exact_ ? cv::INTER_NEAREST_EXACT : cv::INTER_NEAREST);
      }
      // The destination header wraps our buffer; OpenCV must write into it, not reallocate.
      CV_Assert(d.data == dst_[p]->data());
    }
  }
  std::string Note() const override { return flip_ ? "cv::flip" : std::string(); }

 private:
  bool exact_;
  bool flip_ = false;
  std::vector<TiledImage*> src_, dst_;
};

}  // namespace

// Both planes need the same pixel size: otherwise cv::resize would allocate a new buffer for d and
// the assertion would throw.
void OpenCvResizePlane(TiledImage& from, TiledImage& to) {
  cv::Mat d = Wrap(&to);
  cv::resize(Wrap(&from), d, d.size(), 0, 0, cv::INTER_NEAREST);
  CV_Assert(d.data == to.data());
}

void OpenCvExtractAndResize(const unsigned char* src, int k, TiledImage& plane, TiledImage& to) {
  // The depth only has to match the channel's byte count, since values are moved and not computed
  // with. Other sizes also fall to CV_32S here, and the assertion below stops them.
  const int depth = plane.bpp() == 1 ? CV_8U : plane.bpp() == 2 ? CV_16U : CV_32S;
  CV_Assert(plane.bpp() == 1 || plane.bpp() == 2 || plane.bpp() == 4);
  // The cast is there because cv::Mat takes a non-const pointer; the pixels are only read.
  const cv::Mat interleaved(plane.height(), plane.width(), CV_MAKETYPE(depth, k),
                            const_cast<unsigned char*>(src));
  cv::Mat channel(plane.height(), plane.width(), depth, plane.data());
  // Channels count from 0, so k must be at least 2. With 2-byte channels and k = 3, this takes
  // bytes 2 and 3 of each 6-byte pixel.
  cv::extractChannel(interleaved, channel, 1);
  CV_Assert(channel.data == plane.data());
  OpenCvResizePlane(plane, to);
}

namespace {

// Each call creates the two images, sets the source's transform and filter, composites and
// releases them, as a one-shot caller does.
class PixmanMethod : public Method {
 public:
  std::string Name() const override { return "pixman"; }
  std::string Prepare(const Job& job) override {
    // Filled again plane by plane, so that formats_[p] belongs to src_[p].
    formats_.clear();
    for (std::size_t p = 0; p < job.src.size(); ++p) {
      const TiledImage* s = job.src[p];
      const TiledImage* d = job.dst[p];
      pixman_format_code_t format;
      switch (s->bpp()) {
        case 4:
          format = PIXMAN_a8r8g8b8;
          break;
        case 3:
          format = PIXMAN_r8g8b8;
          break;
        case 2:
          format = PIXMAN_r5g6b5;
          break;
        case 1:
          format = PIXMAN_a8;
          break;
        default:
          return "no pixman format of this size";
      }
      // pixman rows start on 4-byte boundaries; our blocks' rows have no gap.
      if ((s->width() * s->bpp()) % 4 != 0 || (d->width() * d->bpp()) % 4 != 0) {
        // For example, 1-byte pixels in a row of 1234 leave a remainder of 2 and are refused;
        // 3-byte pixels in a row of 100 make 300 bytes and pass.
        return "row not a multiple of 4 bytes";
      }
      formats_.push_back(format);
    }
    src_ = job.src;
    dst_ = job.dst;
    mirrorX_ = job.mirrorX;
    // One call, to catch a failure here rather than in the timed runs.
    return RunOnce();
  }
  // The message is dropped here; Prepare has already made the same calls on these buffers and
  // reported any failure.
  void Run() override { RunOnce(); }

 private:
  std::string RunOnce() {
    std::string failed;
    for (std::size_t p = 0; p < src_.size() && failed.empty(); ++p) {
      TiledImage* s = src_[p];
      TiledImage* d = dst_[p];
      pixman_image_t* si =
          pixman_image_create_bits(formats_[p], s->width(), s->height(),
                                   reinterpret_cast<uint32_t*>(s->data()), s->width() * s->bpp());
      pixman_image_t* di =
          pixman_image_create_bits(formats_[p], d->width(), d->height(),
                                   reinterpret_cast<uint32_t*>(d->data()), d->width() * d->bpp());
      // The transform maps destination to source coordinates, as ours does.
      const double sx = static_cast<double>(s->width()) / d->width();
      const double sy = static_cast<double>(s->height()) / d->height();
      pixman_transform_t t;
      pixman_transform_init_identity(&t);
      // Fixed-point values have 16 fraction bits, so a ratio such as 2/3 is rounded and the error
      // grows along the row. Mirrored, x maps to width - sx * x: at equal widths of 4, the centre
      // 0.5 of column 0 lands on 3.5, in column 3.
      t.matrix[0][0] = pixman_double_to_fixed(mirrorX_ ? -sx : sx);
      t.matrix[0][2] = mirrorX_ ? pixman_int_to_fixed(s->width()) : 0;
      t.matrix[1][1] = pixman_double_to_fixed(sy);
      if (si == nullptr || di == nullptr) {
        failed = "pixman_image_create_bits failed";
      } else if (!pixman_image_set_transform(si, &t)) {
        failed = "pixman_image_set_transform failed";
      } else if (!pixman_image_set_filter(si, PIXMAN_FILTER_NEAREST, nullptr, 0)) {
        failed = "pixman_image_set_filter failed";
      } else {
        // PIXMAN_OP_SRC replaces the destination pixels instead of blending by alpha.
        pixman_image_composite32(PIXMAN_OP_SRC, si, nullptr, di, 0, 0, 0, 0, 0, 0, d->width(),
                                 d->height());
      }
      // Reached on failure too, where either image may be null. Releasing an image leaves the
      // job's pixel buffer alone, as pixman did not allocate it.
      if (si != nullptr)
        pixman_image_unref(si);
      if (di != nullptr)
        pixman_image_unref(di);
    }
    return failed;
  }

  std::vector<TiledImage*> src_, dst_;
  std::vector<pixman_format_code_t> formats_;
  bool mirrorX_ = false;
};

}  // namespace

std::unique_ptr<Method> MakeOpenCvMethod(bool exact) {
  return std::make_unique<OpenCvMethod>(exact);
}

std::unique_ptr<Method> MakePixmanMethod() {
  return std::make_unique<PixmanMethod>();
}

void OnOpenCvThreads(int n, const std::function<void(int)>& part) {
  // Returns only when all stripes are done, so capturing part by reference is sound.
  cv::parallel_for_(
      cv::Range(0, n),
      [&part](const cv::Range& r) {
        // A range can span several indices, as when OpenCV has one thread and hands over 0 to n
        // whole.
        for (int i = r.start; i < r.end; ++i)
          part(i);
      },
      n);
}

void SetPeersSingleThreaded() {
  cv::setNumThreads(1);
}

// The setting is global to OpenCV and stays until the next call, so it also governs methods made
// earlier.
void SetOpenCvThreads(int threads) {
  cv::setNumThreads(threads);
}

// CV_VERSION comes from the headers compiled against, while pixman reports the library that is
// running.
std::string PeerVersions() {
  return std::string("OpenCV ") + CV_VERSION + ", pixman " + pixman_version_string();
}

}  // namespace qzxf_bench
