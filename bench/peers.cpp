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

cv::Mat Wrap(TiledImage* image) {
  return cv::Mat(image->height(), image->width(), CV_8UC(image->bpp()), image->data());
}

class OpenCvMethod : public Method {
 public:
  explicit OpenCvMethod(bool exact) : exact_(exact) {}
  std::string Name() const override { return exact_ ? "cv NEAREST_EXACT" : "cv NEAREST"; }
  std::string Prepare(const Job& job) override {
    src_.clear();
    dst_.clear();
    flip_ = false;
    for (std::size_t p = 0; p < job.src.size(); ++p) {
      if (job.src[p]->bpp() > CV_CN_MAX)
        return "more channels than cv::Mat holds";
      if (job.mirrorX) {
        if (job.src[p]->width() != job.dst[p]->width() ||
            job.src[p]->height() != job.dst[p]->height()) {
          return "cv::resize cannot mirror";
        }
        flip_ = true;
      }
      src_.push_back(Wrap(job.src[p]));
      dst_.push_back(Wrap(job.dst[p]));
    }
    return std::string();
  }
  void Run() override {
    for (std::size_t p = 0; p < src_.size(); ++p) {
      const uchar* before = dst_[p].data;
      if (flip_) {
        cv::flip(src_[p], dst_[p], 1);
      } else {
        cv::resize(src_[p], dst_[p], dst_[p].size(), 0, 0,
                   exact_ ? cv::INTER_NEAREST_EXACT : cv::INTER_NEAREST);
      }
      // The destination header wraps our buffer; OpenCV must write into it, not reallocate.
      CV_Assert(dst_[p].data == before);
    }
  }
  std::string Note() const override { return flip_ ? "cv::flip" : std::string(); }

 private:
  bool exact_;
  bool flip_ = false;
  std::vector<cv::Mat> src_, dst_;
};

class PixmanMethod : public Method {
 public:
  ~PixmanMethod() override { Release(); }
  std::string Name() const override { return "pixman"; }
  std::string Prepare(const Job& job) override {
    Release();
    for (std::size_t p = 0; p < job.src.size(); ++p) {
      TiledImage* s = job.src[p];
      TiledImage* d = job.dst[p];
      pixman_format_code_t format;
      switch (s->bpp()) {
        case 4:
          format = PIXMAN_a8r8g8b8;
          break;
        case 3:
          format = PIXMAN_r8g8b8;
          break;
        case 1:
          format = PIXMAN_a8;
          break;
        default:
          return "no pixman format of this size";
      }
      // pixman rows start on 4-byte boundaries; our blocks' rows have no gap.
      if ((s->width() * s->bpp()) % 4 != 0 || (d->width() * d->bpp()) % 4 != 0) {
        return "row not a multiple of 4 bytes";
      }
      pixman_image_t* si =
          pixman_image_create_bits(format, s->width(), s->height(),
                                   reinterpret_cast<uint32_t*>(s->data()), s->width() * s->bpp());
      pixman_image_t* di =
          pixman_image_create_bits(format, d->width(), d->height(),
                                   reinterpret_cast<uint32_t*>(d->data()), d->width() * d->bpp());
      src_.push_back(si);
      dst_.push_back(di);
      if (si == nullptr || di == nullptr)
        return "pixman_image_create_bits failed";
      // The transform maps destination to source coordinates, as ours does.
      const double sx = static_cast<double>(s->width()) / d->width();
      const double sy = static_cast<double>(s->height()) / d->height();
      pixman_transform_t t;
      pixman_transform_init_identity(&t);
      t.matrix[0][0] = pixman_double_to_fixed(job.mirrorX ? -sx : sx);
      t.matrix[0][2] = job.mirrorX ? pixman_int_to_fixed(s->width()) : 0;
      t.matrix[1][1] = pixman_double_to_fixed(sy);
      if (!pixman_image_set_transform(si, &t))
        return "pixman_image_set_transform failed";
      if (!pixman_image_set_filter(si, PIXMAN_FILTER_NEAREST, nullptr, 0)) {
        return "pixman_image_set_filter failed";
      }
      widths_.push_back(d->width());
      heights_.push_back(d->height());
    }
    return std::string();
  }
  void Run() override {
    for (std::size_t p = 0; p < src_.size(); ++p) {
      pixman_image_composite32(PIXMAN_OP_SRC, src_[p], nullptr, dst_[p], 0, 0, 0, 0, 0, 0,
                               widths_[p], heights_[p]);
    }
  }

 private:
  void Release() {
    for (pixman_image_t* i : src_) {
      if (i != nullptr)
        pixman_image_unref(i);
    }
    for (pixman_image_t* i : dst_) {
      if (i != nullptr)
        pixman_image_unref(i);
    }
    src_.clear();
    dst_.clear();
    widths_.clear();
    heights_.clear();
  }

  std::vector<pixman_image_t*> src_, dst_;
  std::vector<int> widths_, heights_;
};

}  // namespace

std::unique_ptr<Method> MakeOpenCvMethod(bool exact) {
  return std::make_unique<OpenCvMethod>(exact);
}

std::unique_ptr<Method> MakePixmanMethod() {
  return std::make_unique<PixmanMethod>();
}

void OnOpenCvThreads(int n, const std::function<void(int)>& part) {
  cv::parallel_for_(
      cv::Range(0, n),
      [&part](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i)
          part(i);
      },
      n);
}

void SetPeersSingleThreaded() {
  cv::setNumThreads(1);
}

void SetOpenCvThreads(int threads) {
  cv::setNumThreads(threads);
}

std::string PeerVersions() {
  return std::string("OpenCV ") + CV_VERSION + ", pixman " + pixman_version_string();
}

}  // namespace qzxf_bench
