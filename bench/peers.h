// bench/peers.h
//
// The methods that the benchmark times side by side on the same buffers: our stretch, the peer
// libraries' nearest-neighbour scalers, and memcpy of the destination bytes. Each is prepared
// once for a job (checking that it can do it) and then run as often as needed; every run does
// what a one-shot caller does, wrapping the job's buffers (no copies) and scaling.

#ifndef QZXF_BENCH_PEERS_H_
#define QZXF_BENCH_PEERS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tiled_image.h"

namespace qzxf_bench {

// One stretch to do: every plane of src into the whole of the matching plane of dst. src holds
// packed single-block planes that every method can read; tiledSrc, when not empty, holds the
// same pixels in tiles, and only our stretch reads it. mirrorX flips the x axis.
struct Job {
  std::vector<TiledImage*> src;
  std::vector<TiledImage*> tiledSrc;
  std::vector<TiledImage*> dst;
  bool mirrorX = false;
};

class Method {
 public:
  virtual ~Method() = default;
  // The column title of the method.
  virtual std::string Name() const = 0;
  // Gets ready to run job; returns an empty string, or why the method cannot do the job.
  virtual std::string Prepare(const Job& job) = 0;
  // Does the whole job once. Only called after a successful Prepare.
  virtual void Run() = 0;
  // What the method used for the job, when it is not its usual call (printed as a note).
  virtual std::string Note() const { return std::string(); }
};

// cv::resize with INTER_NEAREST (exact = false) or INTER_NEAREST_EXACT (exact = true), one call
// per plane. A same-size mirror is done with cv::flip, since cv::resize cannot mirror.
std::unique_ptr<Method> MakeOpenCvMethod(bool exact);
// pixman_image_composite32 with PIXMAN_OP_SRC, PIXMAN_FILTER_NEAREST and a scale transform,
// one call per plane; 4-byte pixels as a8r8g8b8, 3-byte ones as r8g8b8, 2-byte ones as r5g6b5,
// 1-byte ones as a8.
std::unique_ptr<Method> MakePixmanMethod();
// cv::resize with INTER_NEAREST of one packed plane into another, as a caller that already
// holds the plane does.
void OpenCvResizePlane(TiledImage& from, TiledImage& to);
// cv::extractChannel of channel 1 of src's k interleaved channels of plane.bpp() bytes (1, 2 or
// 4; src holds plane's width x height pixels of k channels, rows packed) into plane, then
// OpenCvResizePlane(plane, to): what a caller without channel views does.
void OpenCvExtractAndResize(const unsigned char* src, int k, TiledImage& plane, TiledImage& to);
// Runs part(0), ..., part(n - 1), each as a stripe of its own on OpenCV's threads.
void OnOpenCvThreads(int n, const std::function<void(int)>& part);
// Sets the peers to one thread where they have a setting for it.
void SetPeersSingleThreaded();
// Lets OpenCV use up to `threads` threads (cv::setNumThreads).
void SetOpenCvThreads(int threads);
// The peer libraries' versions, for the table's header.
std::string PeerVersions();

}  // namespace qzxf_bench

#endif  // QZXF_BENCH_PEERS_H_
