// tools/qzxf-stretch/run.h
//
// The two jobs of qzxf-stretch: a stretch of a file, written band by band as it is made, and the
// demo that draws a test card and writes a contact sheet of it; and what every job that reads a
// file (the stretch, the Deep Zoom image, the pyramid) does the same way before any work.

#ifndef QZXF_STRETCH_RUN_H_
#define QZXF_STRETCH_RUN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "arguments.h"
#include "raster.h"

namespace qzxf_cli {

int RunStretch(const Options& options);
// Each of options.inputs to the name options.batch makes of it (BatchOutput), files side by side
// on one pool within the memory at hand; a file that fails is reported and the rest go on.
int RunBatch(const Options& options);
// The output of a batch for an input: `pattern` with its %s replaced by the input's stem (its
// name without the directory and the last extension).
std::string BatchOutput(const std::string& pattern, const std::string& input);
int RunDemo(const Options& options);

// Throws the std::runtime_error "NAME: WHAT".
[[noreturn]] void Fail(const std::string& name, const std::string& what);

// The reader of a job's input, `inPath` ("-": standard input, refused when it is a terminal).
std::unique_ptr<Reader> OpenInput(const std::string& inPath);

// What a job makes of an image, for the checks of ResultSize.
struct JobResult {
  Format format;
  // Words what cannot hold the image, such as "a PNG file" or "JPEG tiles".
  std::string holder;
  // Names it for --max-pixels, such as "the result" or "the full level".
  const char* name;
  // The result is one file of `format`, whose sides are bounded (MaxSide).
  bool oneFile;
};

// The size asked of an image described by `info` (ResolveSize), checked before any work, in this
// order: its sides against what one `result.format` file holds, what `result.holder` cannot hold
// of the image (CannotHold), and --max-pixels for the source and the result. Each failure is a
// std::runtime_error naming the file at fault: `inName` the input's, `outName` the output's.
Size ResultSize(const Options& options, const RasterInfo& info, const JobResult& result,
                const std::string& inName, const std::string& outName);

// The source rows [first, end) that destination rows [top, bottom) of a stretch of `sourceRows`
// rows onto `destinationRows` take (the centre rule, docs/image.md), mirrored or not.
struct RowSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
RowSpan SourceRows(std::int64_t sourceRows, std::int64_t destinationRows, bool mirrored,
                   std::int64_t top, std::int64_t bottom);

// Destination rows per band: at most `bandBytes` of destination rows and of the source rows they
// take (for a source held by rows), and at least one row.
std::int64_t BandRows(std::int64_t destinationRowBytes, std::int64_t destinationRows,
                      std::int64_t sourceRowBytes, std::int64_t sourceRows, std::int64_t bandBytes);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_RUN_H_
